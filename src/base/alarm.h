#pragma once
// A wake-up at a set moment for one waiting task, which can be called off before it rings.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tarn {

class Alarm {
  public:
    using Clock = std::chrono::steady_clock;

    // Rings at `at`, in place of any moment set before.
    void set(Clock::time_point at);
    // Calls off the moment set, if any; the waiter goes on waiting for the next.
    void cancel();
    // Ends the waiting for good: the waiter returns false, now and from then on.
    void close();
    // Blocks until a moment set passes (true, and the alarm is unset again) or until close
    // (false).
    bool wait();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> at_;
    bool closed_ = false;
};

}  // namespace tarn
