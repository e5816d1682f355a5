#pragma once
// The connection log: the newest lines, each stamped with the local time, in a fixed ring.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::tunnel {

// A copy of the log together with the number of lines appended since the last clear, so that
// a follower can tell which lines are new even once old lines drop out at the front.
struct CountedLogs {
    std::vector<std::string> lines;  // oldest first
    std::uint64_t total = 0;         // lines appended since the last clear
};

// Not locked: the Tunnel guards it with its own mutex.
class LogRing {
  public:
    explicit LogRing(std::size_t capacity = 400);

    // Appends "HH:MM:SS " + line, dropping the oldest line once the ring is full.
    void append(std::string_view line, std::chrono::system_clock::time_point now);
    void clear();
    std::vector<std::string> lines() const;
    std::uint64_t total() const { return total_; }

  private:
    // Slots are reused in place so that a flood of output does not allocate per line once the
    // ring has filled; dropping from the front of a vector would move every line each time.
    std::vector<std::string> slots_;
    std::size_t head_ = 0;  // index of the oldest line
    std::size_t size_ = 0;
    std::uint64_t total_ = 0;
    // The stamp of the last second seen, since many lines usually share one second.
    std::time_t stampSecond_ = -1;
    std::string stamp_;
};

}  // namespace tarn::tunnel
