#pragma once
// Programs that a Windows test follows while they run, and the programs they start.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace tarn::test {

// A program started with its standard input, output and error on pipes and followed while it
// runs: its output so far, waiting for a text in it, a console control event, a kill. Killed
// at the end if it still runs.
class LiveProcess {
  public:
    // `newGroup` starts it in a process group of its own, which Ctrl+Break can then address.
    LiveProcess(const std::vector<std::string>& argv, const RunOptions& opts,
                bool newGroup = false);
    ~LiveProcess();
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    bool started() const;
    long pid() const;
    std::string out() const;
    std::string err() const;
    // Waits until the standard output holds `text`; false after the deadline or once the
    // program has ended without it.
    bool waitOut(const std::string& text, std::chrono::milliseconds deadline);
    void write(const std::string& text);
    // Ctrl+Break to the program's process group: 0 once sent, else the system's error code.
    unsigned long ctrlBreak();
    void kill();
    // The exit code once the program ends within the deadline.
    std::optional<long> wait(std::chrono::milliseconds deadline);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// The process ids of the running programs named `exeName` (e.g. "openvpn.exe") whose parent is
// `parent`.
std::vector<long> childrenNamed(long parent, const std::string& exeName);

}  // namespace tarn::test
