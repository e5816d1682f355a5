#pragma once
// A one-shot event: signalled once, waited on by any number of threads.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarn::tunnel {

class Event {
  public:
    void signal() {
        {
            std::lock_guard lock(mu_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool isSet() const {
        std::lock_guard lock(mu_);
        return set_;
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return set_; });
    }
    // True when the event was signalled within `d`.
    bool waitFor(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [this] { return set_; });
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace tarn::tunnel
