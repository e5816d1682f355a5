/*
 * Turns tunnel snapshots into icon pictures, tooltips, menus and notices, and menu ids into
 * actions. Two pure functions decide what is said: one maps a single status to a view, the other
 * compares two successive statuses. A polling thread feeds them and passes the results to the
 * icon. A second thread takes ids from a queue that the icon's callback fills, so slow work delays
 * neither the callback nor the polling. The queue has its own mutex, while the saved settings are
 * read under the server's lock.
 */
#include "ui/tray.h"

#include <array>
#include <chrono>
#include <ctime>

#include "base/version.h"
#include "platform/platform.h"
#include "settings/config.h"
#include "ui/actions.h"

namespace tarn::ui {

namespace {

// How often the icon looks at the tunnel: the page polls every second, and a notice a fraction
// of a second late is still on time.
constexpr auto kLook = std::chrono::milliseconds(500);

// Each text in the order pt, en, es.
using Text = std::array<std::string_view, 3>;

constexpr Text kOpen = {"Abrir o Tarnwick VPN", "Open Tarnwick VPN", "Abrir Tarnwick VPN"};
constexpr Text kConnect = {"Conectar", "Connect", "Conectar"};
constexpr Text kDisconnect = {"Desconectar", "Disconnect", "Desconectar"};
constexpr Text kReport = {"Salvar diagnóstico", "Save diagnostics", "Guardar diagnóstico"};
constexpr Text kAutostart = {"Iniciar com o sistema", "Start at sign-in",
                             "Iniciar al iniciar sesión"};
constexpr Text kQuit = {"Sair", "Quit", "Salir"};

// State names for the tooltip; kConnected and kFailed also serve as notice titles.
constexpr Text kIdle = {"Desconectado", "Disconnected", "Desconectado"};
constexpr Text kConnecting = {"Conectando…", "Connecting…", "Conectando…"};
constexpr Text kConnected = {"Conectado", "Connected", "Conectado"};
constexpr Text kReconnecting = {"Reconectando…", "Reconnecting…", "Reconectando…"};
constexpr Text kDisconnecting = {"Desconectando…", "Disconnecting…", "Desconectando…"};
constexpr Text kFailed = {"Falha na conexão", "Connection failed", "Error de conexión"};
constexpr Text kSince = {"desde", "since", "desde"};

constexpr Text kDropped = {"Conexão perdida", "Connection lost", "Conexión perdida"};
constexpr Text kReconnectingTo = {"Reconectando a ", "Reconnecting to ", "Reconectando a "};
constexpr Text kCodeTitle = {"Novo código MFA necessário", "New MFA code needed",
                             "Se necesita un nuevo código MFA"};
constexpr Text kCodeText = {"Clique aqui para informar o código.", "Click here to enter the code.",
                            "Haga clic aquí para introducir el código."};
constexpr Text kSaved = {"Diagnóstico salvo", "Diagnostics saved", "Diagnóstico guardado"};
constexpr Text kNotSaved = {"O diagnóstico não foi salvo", "The diagnostics were not saved",
                            "No se guardó el diagnóstico"};

// Gives a valid index into a Text for every input: an empty or unknown language falls to 0, the
// Portuguese entry.
std::size_t langIndex(std::string_view lang) {
    if (lang == "en") return 1;
    if (lang == "es") return 2;
    return 0;
}

std::string say(const Text& t, std::string_view lang) {
    return std::string(t[langIndex(lang)]);
}

std::string stateText(const tunnel::Status& st, std::string_view lang) {
    switch (st.State) {
        case tunnel::State::Idle:
            return say(kIdle, lang);
        case tunnel::State::Connecting:
            return say(kConnecting, lang);
        case tunnel::State::Connected:
            return say(kConnected, lang);
        case tunnel::State::Reconnecting:
            return say(kReconnecting, lang);
        case tunnel::State::Disconnecting:
            return say(kDisconnecting, lang);
        case tunnel::State::Error:
            return say(kFailed, lang);
    }
    // Reached only by a value outside the enumerators above. With no default in the switch, a
    // compiler that checks enum switches can point out a state added later.
    return {};
}

// The gateway and the tunnel's address on one line, whichever are known.
std::string whereLine(const tunnel::Status& st) {
    std::string line = st.Gateway;
    if (!st.LocalIP.empty()) line += (line.empty() ? "" : " · ") + st.LocalIP;
    return line;
}

// Error shares its picture with Idle, so only the tooltip and the notice tell a failure from a
// plain disconnect.
platform::TrayPicture pictureFor(tunnel::State state) {
    switch (state) {
        case tunnel::State::Connected:
            return platform::TrayPicture::On;
        case tunnel::State::Connecting:
        case tunnel::State::Reconnecting:
        case tunnel::State::Disconnecting:
            return platform::TrayPicture::Busy;
        case tunnel::State::Idle:
        case tunnel::State::Error:
            break;
    }
    return platform::TrayPicture::Off;
}

}  // namespace

platform::TrayView trayView(const tunnel::Status& st, const TrayFacts& facts,
                            std::string_view lang) {
    platform::TrayView v;
    v.picture = pictureFor(st.State);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a literal joined to a
    // temporary string.
    v.tooltip.append(kDisplayName).append(": ").append(stateText(st, lang));
    // True for Disconnecting too, so the gateway stays in the tooltip until the tunnel has ended.
    const bool under = st.State != tunnel::State::Idle && st.State != tunnel::State::Error;
    if (const std::string where = whereLine(st); under && !where.empty()) {
        v.tooltip.append("\n").append(where);
    }
    if (st.State == tunnel::State::Connected && st.Since) {
        v.tooltip.append("\n")
            .append(say(kSince, lang))
            .append(" ")
            .append(tunnel::timeOfDay(std::chrono::system_clock::to_time_t(*st.Since)));
    }
    const bool idle = !under;
    // Entries with id 0 and no text stand between the groups. Connecting leaves Connect off and
    // Disconnect on, so an attempt can be cancelled; Disconnecting turns both off; Error offers
    // Connect again. When the policy fixes autostart, its entry is disabled but still carries the
    // current state.
    v.menu = {
        {kTrayOpen, say(kOpen, lang), true, false, true},
        {0, {}},
        {kTrayConnect, say(kConnect, lang), idle},
        {kTrayDisconnect, say(kDisconnect, lang),
         under && st.State != tunnel::State::Disconnecting},
        {0, {}},
        {kTraySaveReport, say(kReport, lang)},
        {kTrayAutostart, say(kAutostart, lang), !facts.autostartFixed, facts.autostart},
        {0, {}},
        {kTrayQuit, say(kQuit, lang)},
    };
    return v;
}

std::optional<platform::TrayNotice> trayNotice(const tunnel::Status& before,
                                               const tunnel::Status& after, std::string_view lang) {
    using tunnel::State;
    // Checked before the states are compared, since the need for a code may arise without a state
    // change. It also wins over a drop or failure seen in the same step. Only the change from
    // false to true counts, so a need that lasts is announced once.
    if (after.NeedCode && !before.NeedCode) {
        return platform::TrayNotice{say(kCodeTitle, lang), say(kCodeText, lang), true, kTrayOpen};
    }
    if (after.State == before.State) return std::nullopt;
    switch (after.State) {
        case State::Connected:
            return platform::TrayNotice{say(kConnected, lang), whereLine(after), false, kTrayOpen};
        case State::Reconnecting:
            // Only a tunnel that was up can be lost; Reconnecting reached from any other state
            // raises nothing.
            if (before.State != State::Connected) break;
            return platform::TrayNotice{say(kDropped, lang),
                                        say(kReconnectingTo, lang) + after.Gateway + "…", true,
                                        kTrayOpen};
        case State::Error:
            return platform::TrayNotice{say(kFailed, lang), after.LastError, true, kTrayOpen};
        default:
            break;
    }
    return std::nullopt;
}

// The callback only queues the id and wakes the worker. Both threads start after icon_ is set,
// because they use it without a null check; without an icon neither is started.
Tray::Tray(uiServer& s, std::function<void()> openPage) : s_(s), openPage_(std::move(openPage)) {
    icon_ = platform::startTray([this](int id) {
        {
            std::lock_guard lock(mu_);
            commands_.push_back(id);
        }
        wake_.notify_one();
    });
    if (!icon_) return;
    watcher_ = std::thread([this] { watch(); });
    worker_ = std::thread([this] { work(); });
}

Tray::~Tray() {
    stop_.set();
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (worker_.joinable()) worker_.join();
    // Released only after both threads are joined, since either may still call it. A command
    // already running is finished first, so destruction can take as long as that command.
    icon_.reset();
}

std::string Tray::lang() {
    std::lock_guard lock(s_.mu);
    return s_.cfg.Lang;
}

// The first look comes at once, before any wait. One snapshot serves both the view and the notice,
// so the two agree. A change that comes and goes between two looks, such as a drop mended within
// 500 ms, raises no notice.
void Tray::watch() {
    std::optional<tunnel::Status> last;
    std::optional<platform::TrayView> shown;
    do {
        const tunnel::Status now = s_.tun->Status();
        const std::string language = lang();
        const platform::TrayView view = trayView(
            now, TrayFacts{platform::autostartEnabled(), s_.policy.StartAtSignIn.has_value()},
            language);
        // An empty `shown` differs from any view, so the first one is always put up; later ones
        // only when something in them changed, the language and the autostart tick included.
        if (view != shown) {
            icon_->show(view);
            shown = view;
        }
        // A tunnel already up at the first look raises no notice, as there is no earlier status to
        // compare with.
        if (last) {
            if (auto n = trayNotice(*last, now, language)) icon_->notify(*n);
        }
        last = now;
    } while (!stop_.waitFor(kLook));
}

void Tray::work() {
    for (;;) {
        int command = 0;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return stop_.isSet() || !commands_.empty(); });
            // Stopping comes before the queue: commands still waiting are dropped.
            if (stop_.isSet()) return;
            command = commands_.front();
            commands_.pop_front();
        }
        // Runs with mu_ released, so the icon can queue further commands meanwhile.
        carryOut(command);
    }
}

void Tray::carryOut(int command) {
    switch (command) {
        case platform::kTrayClick:
        case kTrayOpen:
            return openPage_();
        case kTrayConnect:
            return connect();
        case kTrayDisconnect:
            return s_.tun->Disconnect();
        case kTraySaveReport:
            return saveReport();
        case kTrayAutostart:
            // Flips the setting as it is now, not as the menu last showed it. Success needs no
            // notice: the watcher's next look updates the tick.
            if (auto r = platform::setAutostart(!platform::autostartEnabled()); !r) {
                icon_->notify({say(kAutostart, lang()), r.error().message(), true, 0});
            }
            return;
        case kTrayQuit:
            // The supervising loop disconnects first, as it does for the page's Quit.
            return s_.quit.set();
        default:
            return;
    }
}

// The saved gateway, for the session the page signed in; without a session, a saved gateway or
// a usable code, the page is where the user goes on.
void Tray::connect() {
    const tunnel::State state = s_.tun->Status().State;
    // The menu may be out of date and commands may have waited in the queue, so the state is
    // checked again; a Connect that finds a tunnel under way does nothing.
    if (state != tunnel::State::Idle && state != tunnel::State::Error) return;
    std::string gateway;
    {
        // The lock covers only the copy; opening the page and starting the tunnel run without it.
        std::lock_guard lock(s_.mu);
        gateway = s_.cfg.Gateway;
    }
    if (gateway.empty()) return openPage_();
    const auto started = startSessionTunnel(s_, gateway, {});
    if (!started) {
        icon_->notify({say(kFailed, lang()), started.error().message(), true, kTrayOpen});
        return;
    }
    // No error, yet no tunnel was started either: the page takes over.
    if (*started != Started::Yes) return openPage_();
    // A failed save reaches the connection log; the tunnel is starting either way.
    (void)saveSettings(s_);
}

void Tray::saveReport() {
    const ReportFile file = makeReport(s_, "notification-area icon");
    const std::string dir = platform::downloadsDir();
    const std::string path = settings::joinPath(dir, file.name);
    // With no downloads folder nothing is written, and the made-up error takes the same path to
    // the notice as a failed write.
    auto written = dir.empty() ? Result<void>(err("nenhuma pasta de downloads"))
                               : platform::writePrivateFile(path, file.text);
    if (!written) {
        icon_->notify({say(kNotSaved, lang()), written.error().message(), true, 0});
        return;
    }
    icon_->notify({say(kSaved, lang()), path, false, 0});
}

}  // namespace tarn::ui
