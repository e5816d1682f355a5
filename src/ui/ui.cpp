#include "ui/ui.h"

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/random.h"
#include "base/version.h"
#include "platform/platform.h"
#include "settings/config.h"
#include "tunnel/process.h"
#include "ui/api.h"
#include "ui/http.h"
#include "ui/server.h"

namespace tarn::ui {

namespace {

// The pause between OpenVPN's end and the process's end after a quit, so that the page still
// receives the answers it is waiting for.
constexpr auto kQuitPause = std::chrono::milliseconds(300);
constexpr time_t kPingSeconds = 2;

std::string pageAddress(long long port, const std::string& token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
}

// Ends the interface in order on every way out of the supervising loop: no new connections, the
// requests in flight answered, the instance file and the browser's page removed.
class Shutdown {
  public:
    Shutdown(HttpServer& http, std::string instPath, std::string dir)
        : http_(http), instPath_(std::move(instPath)), dir_(std::move(dir)) {}
    ~Shutdown() {
        std::remove(instPath_.c_str());
        http_.stop();
        platform::forgetBrowserPage(dir_);
    }
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

  private:
    HttpServer& http_;
    std::string instPath_;
    std::string dir_;
};

// Ctrl+C or a termination request ends the interface in order, as the quit request does, when it
// runs from a console. The signals reach this thread alone (runUIWith holds them from the others
// from its start), so one that comes never waits on a thread blocked elsewhere.
class SignalWatch {
  public:
    explicit SignalWatch(uiServer& s) {
        platform::subscribeSignals();
        thread_ = std::thread([this, &s] {
            platform::takeSignals();
            while (!done_) {
                if (platform::waitSignal(std::chrono::milliseconds(200)) != 0) {
                    std::call_once(s.once, [&s] { s.quit.fire(); });
                }
            }
        });
    }
    ~SignalWatch() {
        done_ = true;
        thread_.join();
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Waits for ticks and the quit signal. Returns on quit, or at a tick when no API request came for
// longer than the idle limit while no tunnel is up.
void supervise(uiServer& s, const Timing& t) {
    auto next = Clock::now() + t.tick;
    for (;;) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        if (s.quit.waitFor(std::max(wait, std::chrono::milliseconds(0)))) {
            s.tun->Disconnect();
            std::this_thread::sleep_for(kQuitPause);
            return;
        }
        next += t.tick;
        Clock::duration idle;
        {
            std::lock_guard lock(s.mu);
            idle = Clock::now() - s.lastHit;
        }
        const std::string state = s.tun->Status().State;
        if (idle > t.idleLimit && (state == tunnel::kIdle || state == tunnel::kError)) return;
    }
}

}  // namespace

bool tryExisting() {
    const auto inst = settings::readInstance(settings::instFile());
    if (!inst || inst->Port <= 0 || inst->Port > 65535) return false;
    httplib::Client cli("127.0.0.1", static_cast<int>(inst->Port));
    cli.set_connection_timeout(kPingSeconds, 0);
    cli.set_read_timeout(kPingSeconds, 0);
    cli.set_write_timeout(kPingSeconds, 0);
    const auto res = cli.Get("/api/ping", {{"X-Token", inst->Token}});
    if (!res || res->status != 200) return false;
    (void)platform::openBrowser(pageAddress(inst->Port, inst->Token), settings::configDir());
    return true;
}

Result<void> runUIWith(const Timing& timing) {
    // Held from here, before any thread of the interface starts; one that comes before the
    // watch is in place waits for it and then ends the interface in order.
    platform::holdSignals();
    tunnel::sweepLeftovers();
    if (tryExisting()) return {};
    HttpServer http;
    const int port = TRY(http.listenLoopback());
    settings::Config cfg = settings::loadConfig();
    const std::string token = TRY(randHex(16));
    const std::unique_ptr<uiServer> s = newServer(std::move(cfg), token);

    const std::string dir = settings::configDir();
    const std::string inst = settings::instFile();
    (void)settings::writeInstance(inst, settings::Instance{port, token});
    const Shutdown shutdown(http, inst, dir);

    http.serve(routes(*s, port));
    const SignalWatch signals(*s);
    const std::string url = pageAddress(port, token);
    std::printf("%s %s \u2014 %s\n", kDisplayName, kVersion, url.c_str());
    std::fflush(stdout);
    (void)platform::openBrowser(url, dir);
    supervise(*s, timing);
    return {};
}

Result<void> runUI() {
    return runUIWith(Timing{});
}

}  // namespace tarn::ui
