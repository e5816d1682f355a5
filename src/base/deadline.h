#pragma once
// A point in time that a bounded wait must not pass, and what is left of it.

#include <chrono>

namespace tarn {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(Clock::duration budget) : at_(Clock::now() + budget) {}

    // What is left, rounded down to whole milliseconds; zero once the deadline has passed.
    std::chrono::milliseconds left() const {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
        return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
    }
    bool passed() const { return Clock::now() >= at_; }
    Clock::time_point at() const { return at_; }

  private:
    Clock::time_point at_;
};

}  // namespace tarn
