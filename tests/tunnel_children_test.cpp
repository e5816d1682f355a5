// What a child program gets from this process: its standard descriptors and nothing else. The
// local web server's library opens its sockets without the close-on-exec mark; an OpenVPN that
// kept them held the browser's connections open after the server had closed them, and the
// page's requests went into them unread until the page froze.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tunnel_support.h"

namespace tarn::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeOpenVPN;
using test::waitFor;
using test::waitState;

// A listening socket on the loopback opened as a library would, without the close-on-exec mark.
class UnmarkedListener {
  public:
    UnmarkedListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~UnmarkedListener() { ::close(fd_); }
    UnmarkedListener(const UnmarkedListener&) = delete;
    UnmarkedListener& operator=(const UnmarkedListener&) = delete;

    // How /proc names the socket in a descriptor list: "socket:[inode]".
    std::string name() const {
        struct stat st {};
        ::fstat(fd_, &st);
        return "socket:[" + std::to_string(st.st_ino) + "]";
    }

  private:
    int fd_;
};

// What each open descriptor of a process refers to, one per line.
std::string descriptorTargets(long pid) {
    std::ostringstream out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        out << e.path().filename().string() << " -> " << fs::read_symlink(e.path(), ec).string()
            << "\n";
    }
    return out.str();
}

TEST(ChildDescriptors, OpenVPNKeepsNoneOfThisProcesssSockets) {
    UnmarkedListener listener;
    FakeOpenVPN fake(test::kScriptConnected);
    Tunnel t;
    ASSERT_TRUE(
        t.Connect("gw", "client\nremote fw.example.com 443\n", {"alice", "secret", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected));
    const std::string fds = descriptorTargets(fake.pid());
    ASSERT_NE(fds.find("0 -> "), std::string::npos) << "no descriptor list for the fake";
    EXPECT_EQ(fds.find(listener.name()), std::string::npos)
        << "OpenVPN holds this process's socket " << listener.name() << ":\n"
        << fds;
    t.Disconnect();
}

TEST(ChildDescriptors, BrowserOpenerKeepsNoneOfThisProcesssSockets) {
    UnmarkedListener listener;
    test::TempDir dir;
    // The opener found first on PATH writes down its own descriptors and ends.
    const std::string report = dir.file("fds");
    fs::create_directories(dir.file("bin"));
    {
        std::ofstream(dir.file("bin/xdg-open"))
            << "#!/bin/sh\nls -l /proc/$$/fd/ > '" << report << ".tmp'\nmv '" << report << ".tmp' '"
            << report << "'\n";
    }
    fs::permissions(dir.file("bin/xdg-open"), fs::perms::owner_all);
    test::ScopedEnv path("PATH", dir.file("bin") + ":/usr/bin:/bin");
    ASSERT_TRUE(platform::openBrowser("http://127.0.0.1:1/", dir.file("page")));
    ASSERT_TRUE(waitFor([&] { return fs::exists(report); }, 10s)) << "the opener never ran";
    std::ifstream in(report);
    const std::string fds((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fds.find(listener.name()), std::string::npos)
        << "the browser opener holds this process's socket " << listener.name() << ":\n"
        << fds;
}

}  // namespace
}  // namespace tarn::tunnel
