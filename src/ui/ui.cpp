#include "ui/ui.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/random.h"
#include "base/version.h"
#include "flow/admin.h"
#include "flow/leftovers.h"
#include "platform/platform.h"
#include "settings/config.h"
#include "settings/preset.h"
#include "ui/api.h"
#include "ui/elevate.h"
#include "ui/handoff.h"
#include "ui/http.h"
#include "ui/server.h"
#include "ui/tray.h"

namespace tarn::ui {

namespace {

// The pause between OpenVPN's end and the process's end after a quit, so that the page still
// receives the answers it is waiting for.
constexpr auto kQuitPause = std::chrono::milliseconds(300);
constexpr auto kPingTime = std::chrono::seconds(2);
// How long an interface that gives way may take to end: the quit pause and its shutdown.
constexpr auto kHandOverTime = std::chrono::seconds(10);

std::string pageAddress(long long port, const std::string& token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
}

// Ends the interface in order on every way out of the supervising loop: no new connections, the
// requests in flight answered, the instance file and the browser's page removed.
class Shutdown {
  public:
    Shutdown(HttpServer& http, std::string instPath, settings::Instance self, std::string dir)
        : http_(http),
          instPath_(std::move(instPath)),
          self_(std::move(self)),
          dir_(std::move(dir)) {}
    ~Shutdown() {
        // A later instance may have taken the file over meanwhile; its record stays.
        if (const auto inst = settings::loadInstance(instPath_);
            inst && inst->Port == self_.Port && inst->Token == self_.Token) {
            std::remove(instPath_.c_str());
        }
        http_.stop();
        platform::forgetBrowserPage(dir_);
    }
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

  private:
    HttpServer& http_;
    std::string instPath_;
    settings::Instance self_;
    std::string dir_;
};

// Ctrl+C or a termination request ends the interface in order, as the quit request does, when it
// runs from a console. Every thread of the interface holds the signals (runUIWith holds them from
// its start), and this one takes them as they come, so none waits on a thread blocked elsewhere.
class SignalWatch {
  public:
    explicit SignalWatch(uiServer& s) {
        platform::subscribeSignals();
        thread_ = std::thread([this, &s] {
            while (!done_) {
                if (platform::waitSignal(std::chrono::milliseconds(200)) != 0) {
                    s.quit.set();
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

// Waits for ticks and the quit signal. Returns on quit, or, when `mayIdleOut`, at a tick when no
// API request was answered for longer than the idle limit while none runs and no tunnel is up.
// An interface that shows its icon stays until the user quits it: the icon is its face.
void supervise(uiServer& s, const Timing& t, bool mayIdleOut) {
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
        Clock::duration idle{};
        {
            std::lock_guard lock(s.mu);
            if (s.answering == 0) idle = Clock::now() - s.lastHit;
        }
        const tunnel::State state = s.tun->Status().State;
        if (mayIdleOut && idle > t.idleLimit &&
            (state == tunnel::State::Idle || state == tunnel::State::Error))
            return;
    }
}

// Starts an elevated interface that opens the page, in place of this one. The instance file goes
// first, so that the new one does not hand over to this one; it is put back when no elevated
// copy could be started (the user refused).
bool handOverElevated(const std::string& instPath, const settings::Instance& self) {
    std::remove(instPath.c_str());
    if (relaunchElevatedUI()) return true;
    (void)settings::writeInstance(instPath, self);
    return false;
}

// A start at sign-in that the policy forces on or off is written as the policy says, so that it
// holds from the next sign-in on whatever the user did before.
void enforceStartAtSignIn(const settings::Policy& p) {
    if (!p.StartAtSignIn || platform::autostartEnabled() == *p.StartAtSignIn) return;
    if (auto r = platform::setAutostart(*p.StartAtSignIn); !r) {
        std::fprintf(stderr, "aviso: %s\n", r.error().message().c_str());
    }
}

}  // namespace

bool tryExisting(bool openPage) {
    const auto read = settings::readInstance(settings::instFile());
    if (!read) {
        // The file is replaced by this start's own record below.
        std::fprintf(stderr, "aviso: %s\n", read.error().message().c_str());
        return false;
    }
    const auto& inst = *read;
    if (!inst || inst->Port <= 0 || inst->Port > 65535) return false;
    // Whoever listens on the recorded port is given the token only once it has proved that it
    // already holds it.
    bool limited = false;
    const int port = static_cast<int>(inst->Port);
    if (!instanceProves(port, inst->Token, kPingTime, &limited)) return false;
    // An interface started with the session that cannot connect without elevation gives way to
    // a start that can: opening the page there would end in a connection that fails.
    if (limited && !needsElevation() && instanceQuits(port, inst->Token, kHandOverTime)) {
        return false;
    }
    if (openPage) {
        (void)platform::openBrowser(pageAddress(inst->Port, inst->Token), settings::configDir());
    }
    return true;
}

Result<void> runUIWith(const Timing& timing, Start how) {
    // Held from here, before any thread of the interface starts; one that comes before the
    // watch is in place waits for it and then ends the interface in order.
    platform::holdSignals();
    flow::sweepLeftovers();
    // A settings folder that another user owns is refused here, before anything is read from it.
    TRY_VOID(platform::makePrivateDir(settings::configDir()));
    if (tryExisting(how == Start::Page)) return {};
    HttpServer http;
    const int port = TRY(http.listenLoopback());
    flow::Loaded loaded = flow::loadSettings();
    for (const auto& warning : loaded.warnings)
        std::fprintf(stderr, "aviso: %s\n", warning.c_str());
    const std::string token = TRY(randHex(16));
    const std::unique_ptr<uiServer> s = newServer(std::move(loaded.cfg), token);
    s->policy = std::move(loaded.policy);
    s->listed = std::move(loaded.listed);
    s->limited = how == Start::Background && needsElevation();
    enforceStartAtSignIn(s->policy);

    const std::string dir = settings::configDir();
    const std::string inst = settings::instFile();
    const settings::Instance self{port, token};
    if (auto w = settings::writeInstance(inst, self); !w) {
        // The interface works without the file; a second start then opens one more instance.
        std::fprintf(stderr, "aviso: %s\n", w.error().message().c_str());
    }
    const Shutdown shutdown(http, inst, self, dir);

    http.serve(routes(*s, port), triage(*s, port));
    const SignalWatch signals(*s);
    const std::string url = pageAddress(port, token);
    std::printf("%s %s \u2014 %s\n", kDisplayName, kVersion, url.c_str());
    std::fflush(stdout);
    // A start with the session asked for no elevation. Where connecting needs it, the page is
    // opened by an elevated copy that takes this interface's place.
    const bool limited = s->limited;
    const Tray tray(*s, [&] {
        if (!limited) {
            (void)platform::openBrowser(url, dir);
        } else if (handOverElevated(inst, self)) {
            s->quit.set();
        }
    });
    if (how == Start::Page) (void)platform::openBrowser(url, dir);
    supervise(*s, timing, !tray.shown());
    return {};
}

Result<void> runUI(Start how) {
    return runUIWith(Timing{}, how);
}

}  // namespace tarn::ui
