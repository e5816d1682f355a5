// The soak benchmark: a day of connections through one Tunnel, first against the fake OpenVPN
// with every way a connection can end, then against the real OpenVPN test server, with what
// this process holds before and after.
//
//   tunnel_soak [FAKE_CYCLES [REAL_CYCLES]]     (defaults: 1000 and 50)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ovpn_server.h"
#include "soak.h"
#include "tunnel/profile.h"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;

void print(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs `cycles` cycles and reports; false when a cycle failed or something leaked.
template <typename Cycle>
bool soak(const char* title, int cycles, const std::string& tempDir, Cycle cycle) {
    print(std::string("== ") + title + "\n");
    const auto atStart = test::measureSettled(tempDir);
    // One round of every kind first, so that what a process makes once (the thread that forks
    // children, the allocator's arenas) is there before the count.
    for (int i = 0; i < 8 && i < cycles; ++i) {
        if (auto e = cycle(i); !e.empty()) {
            print("warm-up cycle " + std::to_string(i) + " failed: " + e + "\n");
            return false;
        }
    }
    const auto before = test::measureSettled(tempDir);
    const auto start = Clock::now();
    for (int i = 0; i < cycles; ++i) {
        if (auto e = cycle(i); !e.empty()) {
            print("cycle " + std::to_string(i) + " failed: " + e + "\n");
            return false;
        }
        if ((i + 1) % 100 == 0) print("  " + std::to_string(i + 1) + " cycles\n");
    }
    const double took = seconds(start);
    const auto after = test::measureSettled(tempDir);
    char line[160];
    std::snprintf(line, sizeof line, "%d cycles in %.1f s (%.0f ms each)\n", cycles, took,
                  cycles > 0 ? 1000 * took / cycles : 0.0);
    print(line);
    print("from the start of the run to its end:\n" + test::compare(atStart, after));
    print("from after the warm-up to the end:\n" + test::compare(before, after));
    const bool ok = test::noLeak(before, after, 1024);
    print(ok ? "no leak\n" : "LEAK\n");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int fakeCycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int realCycles = argc > 2 ? std::atoi(argv[2]) : 50;
    bool ok = true;
    {
        test::FakeOpenVPN fake("");
        tunnel::Tunnel t;
        ok = soak("fake OpenVPN: Disconnect, own exit, refused login, dropped management",
                  fakeCycles, fake.tmp(), [&](int i) { return test::fakeCycle(t, fake, i); }) &&
             ok;
    }
    if (realCycles > 0) {
        test::SystemOpenVPN openvpn;
        test::TempDir tmp;
        test::ScopedEnv tmpdir("TMPDIR", tmp.path());
        test::RealServer server("alice", "correct horse", "");
        if (!server.error().empty()) {
            print("the OpenVPN test server did not start: " + server.error() + "\n");
            return 1;
        }
        const auto prepared = tunnel::PrepareProfile(server.profile(false), "127.0.0.1");
        tunnel::Tunnel t;
        ok = soak("real OpenVPN: connect and Disconnect", realCycles, tmp.path(),
                  [&](int) {
                      return test::realCycle(t, prepared.text, "alice", "correct horse");
                  }) &&
             ok;
    }
    return ok ? 0 : 1;
}
