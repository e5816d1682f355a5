/*
 * Guards one flag with a mutex; waits test the flag itself, so a set that came before the wait is
 * not missed.
 */
#include "base/latch.h"

namespace tarn {

void Latch::set() {
    {
        std::lock_guard lock(mu_);
        set_ = true;
    }
    // Notifying after the unlock lets woken threads take the mutex at once.
    cv_.notify_all();
}

bool Latch::isSet() const {
    std::lock_guard lock(mu_);
    return set_;
}

void Latch::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
}

bool Latch::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace tarn
