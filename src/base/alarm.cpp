/*
 * Holds at most one moment under a mutex for wait to sleep on. Each change is made under the lock
 * and then notified, so a sleeping wait looks at the state again.
 */
#include "base/alarm.h"

namespace tarn {

void Alarm::set(Clock::time_point at) {
    {
        std::lock_guard lock(mu_);
        at_ = at;
    }
    cv_.notify_all();
}

void Alarm::cancel() {
    {
        std::lock_guard lock(mu_);
        at_.reset();
    }
    cv_.notify_all();
}

void Alarm::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        at_.reset();
    }
    cv_.notify_all();
}

bool Alarm::wait() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (closed_) return false;
        if (!at_) {
            cv_.wait(lock);
            continue;
        }
        // A moment moved or called off meanwhile is looked at afresh.
        const auto at = *at_;
        // If set moves the moment just as the sleep times out, at_ differs and the loop waits
        // again.
        if (cv_.wait_until(lock, at) == std::cv_status::timeout && at_ == at) {
            at_.reset();
            return true;
        }
    }
}

}  // namespace tarn
