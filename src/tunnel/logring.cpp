/*
 * Lines sit in a circle that starts at head_: append writes behind the newest or over the oldest,
 * and lines unrolls it oldest first.
 */
#include "tunnel/logring.h"

#include "tunnel/status.h"

namespace tarn::tunnel {

// At least one slot, since append divides by the slot count.
LogRing::LogRing(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void LogRing::append(std::string_view line, std::chrono::system_clock::time_point now) {
    const std::time_t sec = std::chrono::system_clock::to_time_t(now);
    if (sec != stampSecond_) {
        stamp_ = timeOfDay(sec) + " ";
        stampSecond_ = sec;
    }
    std::size_t slot;
    if (size_ < slots_.size()) {
        slot = (head_ + size_) % slots_.size();
        ++size_;
    } else {
        // Full: with 3 slots and head_ at 2, the line replaces slot 2 and head_ wraps to 0.
        slot = head_;
        head_ = (head_ + 1) % slots_.size();
    }
    std::string& s = slots_[slot];
    s.assign(stamp_);
    s.append(line);
    ++total_;
}

void LogRing::clear() {
    // The swap gives up each slot's buffer too; std::string::clear would usually keep it
    // allocated.
    for (auto& s : slots_) std::string().swap(s);
    head_ = 0;
    size_ = 0;
    total_ = 0;
}

std::vector<std::string> LogRing::lines() const {
    std::vector<std::string> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back(slots_[(head_ + i) % slots_.size()]);
    return out;
}

}  // namespace tarn::tunnel
