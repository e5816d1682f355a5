// The helpers that are the same on every system; fixtures_posix.cpp and fixtures_windows.cpp
// hold the rest.
#include "fixtures.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarn::test {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The deadline is looked at only between calls, so a slow predicate can make the wait longer
    // than asked.
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look catches a condition that came true during the final sleep, and gives a zero
    // deadline one check.
    return pred();
}

void StartGate::arriveAndWait() {
    std::unique_lock lock(mu_);
    // With a count of 3, left_ goes 2, 1, 0: two threads wait and the third wakes them.
    if (--left_ <= 0) {
        lock.unlock();
        cv_.notify_all();
        return;
    }
    // The predicate guards against spurious wake-ups.
    cv_.wait(lock, [this] { return left_ <= 0; });
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

#ifndef _WIN32
bool processGone(long pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The program name in parentheses may itself contain ")", so the last one counts: in "42 (a)
    // b) Z 1" the state is the Z two places after it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}
#endif

std::string tarnlinkPath() {
#ifdef _WIN32
    return std::string(TARN_BIN_DIR) + "/src/tarnlink.exe";
#else
    return std::string(TARN_BIN_DIR) + "/src/tarnlink";
#endif
}

std::string pathIn(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

}  // namespace tarn::test
