#pragma once
// A one-shot latch: set once, stays set, waited on by any number of threads.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarn {

class Latch {
  public:
    // Sets the latch and wakes every waiter; setting it again changes nothing.
    void set();
    bool isSet() const;
    void wait();
    // True when the latch was set, or became set within `timeout`.
    bool waitFor(std::chrono::milliseconds timeout);

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace tarn
