#pragma once
// Shared test helpers: a temporary folder that removes itself, waiting on a condition with a
// deadline, environment overrides and running a program as a real process.

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::test {

// A new folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Polls `pred` every 10 ms until it holds or `deadline` passes; true when it held.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Holds threads until `count` of them have arrived, then lets them all go on together; for
// tests that start operations at the same moment.
// NOTE: std::barrier is not used for this: the libstdc++ 12 that mingw-w64 builds with has no
// futex, and its waiting then checks the phase before taking its lock while the last arriver
// wakes the waiters without taking it, so a wake-up can fall between the two and leave a thread
// waiting for good (under Wine, about one run in ten of the overlapping-connect test).
class StartGate {
  public:
    explicit StartGate(int count) : left_(count) {}
    void arriveAndWait();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int left_;
};

// Sets (or with nullopt unsets) an environment variable and restores it at the end.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when killed by a signal or timed out
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;                                     // written to standard input, then closed
    std::vector<std::pair<std::string, std::string>> env;  // extra or replaced variables
    std::vector<std::string> unsetEnv;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

#ifndef _WIN32
// A child started with its standard input, output and error on pipes; the parent's ends are
// close-on-exec. argv[0] is the program path, `env` the child's whole environment.
struct PipedChild {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};
PipedChild spawnPiped(std::vector<std::string> argv, std::vector<std::string> env);
#endif

// Runs `argv` (argv[0] is the program path) and collects its output and exit status. A run that
// outlives the timeout is killed and reported with exitCode -1.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Whether no process with this id runs any more: none is listed, or only one that has ended
// and was not reaped yet.
bool processGone(long pid);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Whether the tests run under Wine rather than on Windows or POSIX.
bool underWine();

// The built tarnlink executable.
std::string tarnlinkPath();

// `name` inside the folder `dir`, joined the way the program joins paths on this system.
std::string pathIn(const std::string& dir, const std::string& name);

}  // namespace tarn::test
