// The OpenVPN child is tied to the life of this process: when the program that started it is
// killed outright, with no chance to stop anything, OpenVPN ends with it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "tunnel_support.h"

namespace tarn::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeOpenVPN;
using test::waitFor;
using test::waitState;

constexpr const char* kProfile = "client\nremote fw.example.com 443\n";

// Ends this process at once, the way an outside kill would: no destructor, handler or exit
// code of ours runs.
[[noreturn]] void dieNow() {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 137);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

// Runs only in a child process started by the test below: connects through the fake from a
// short-lived thread, tells the fake's process id and its folder, and is killed.
TEST(TunnelCrash, HolderChild) {
    const char* given = std::getenv("TARN_HOLDER_OUT");
    if (given == nullptr)
        GTEST_SKIP() << "runs only as the child of KilledProgramTakesOpenVPNAlong";
    const std::string out = given;  // the fake's changes to the environment may move the text
    // Like OpenVPN, the fake then runs on when the management connection ends.
    auto* fake =
        new FakeOpenVPN(test::kScriptConnected + "ignore-term\n");  // the parent's to remove
    auto* t = new Tunnel;
    std::thread([&] {
        ASSERT_TRUE(t->Connect("gw", kProfile, {"alice", "secret", ""}, false));
    }).join();
    ASSERT_TRUE(waitState(*t, tunnel::State::Connected));
    { std::ofstream(out + ".tmp") << fake->pid() << "\n" << fake->tmp() << "\n"; }
    fs::rename(out + ".tmp", out);
    dieNow();
}

TEST(TunnelCrash, KilledProgramTakesOpenVPNAlong) {
    test::TempDir dir;
    const std::string out = dir.file("holder");
    test::RunOptions opts;
    opts.env = {{"TARN_HOLDER_OUT", out}};
    opts.timeout = 60s;
    const auto holder = test::runProcess(
        {platform::executablePath(), "--gtest_filter=TunnelCrash.HolderChild"}, opts);
    long pid = 0;
    std::string fakeTmp;
    std::ifstream(out) >> pid >> fakeTmp;
    ASSERT_GT(pid, 0) << "the holder never connected (exit " << holder.exitCode << ")\n"
                      << holder.out << holder.err;
    EXPECT_TRUE(waitFor([&] { return test::processGone(pid); }, 2s))
        << "OpenVPN " << pid << " outlived the program that started it";
    // The holder's fake installation, with the folder of its connection, is left behind by the
    // kill; removing it is this test's business.
    std::error_code ec;
    if (!fakeTmp.empty()) fs::remove_all(fs::path(fakeTmp).parent_path(), ec);
}

}  // namespace
}  // namespace tarn::tunnel
