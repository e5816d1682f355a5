// What the notification-area icon says: its picture, tooltip and menu for each state of the
// tunnel, and the notices that the tunnel's steps call for, in the page's languages.

#include <gtest/gtest.h>

#include <regex>

#include "ui/tray.h"

namespace tarn::ui {
namespace {

using platform::TrayPicture;
using tunnel::State;

tunnel::Status status(State state, std::string gateway = {}, std::string ip = {}) {
    tunnel::Status s;
    s.State = state;
    s.Gateway = std::move(gateway);
    s.LocalIP = std::move(ip);
    if (state == State::Connected) s.Since = std::chrono::system_clock::now();
    return s;
}

const platform::TrayMenuItem* item(const platform::TrayView& v, int id) {
    for (const auto& i : v.menu) {
        if (i.id == id) return &i;
    }
    return nullptr;
}

TEST(UiTray, ViewFollowsTheState) {
    struct Case {
        tunnel::Status st;
        std::string lang;
        TrayPicture picture;
        std::string tooltip;  // a pattern
        bool connect, disconnect;
    };
    tunnel::Status failed = status(State::Error, "Filial");
    failed.LastError = "autenticação recusada";
    const Case cases[] = {
        {status(State::Idle), "", TrayPicture::Off, "^Tarnwick VPN: Desconectado$", true, false},
        {status(State::Connecting, "Filial"), "en", TrayPicture::Busy,
         "^Tarnwick VPN: Connecting…\nFilial$", false, true},
        {status(State::Connected, "Filial", "10.213.0.6"), "pt", TrayPicture::On,
         R"(^Tarnwick VPN: Conectado\nFilial · 10\.213\.0\.6\ndesde \d\d:\d\d:\d\d$)", false, true},
        {status(State::Connected, "Filial", "10.213.0.6"), "es", TrayPicture::On,
         R"(^Tarnwick VPN: Conectado\nFilial · 10\.213\.0\.6\ndesde \d\d:\d\d:\d\d$)", false, true},
        {status(State::Reconnecting, "Filial", "10.213.0.6"), "en", TrayPicture::Busy,
         "^Tarnwick VPN: Reconnecting…\nFilial · 10\\.213\\.0\\.6$", false, true},
        {status(State::Disconnecting, "Filial"), "pt", TrayPicture::Busy,
         "^Tarnwick VPN: Desconectando…\nFilial$", false, false},
        // A failure shows as not connected; its message comes as a notice.
        {failed, "xx", TrayPicture::Off, "^Tarnwick VPN: Falha na conexão$", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(tunnel::stateName(c.st.State)) + " in '" + c.lang + "'");
        const auto v = trayView(c.st, {}, c.lang);
        EXPECT_EQ(v.picture, c.picture);
        EXPECT_TRUE(std::regex_search(v.tooltip, std::regex(c.tooltip))) << v.tooltip;
        ASSERT_NE(item(v, kTrayConnect), nullptr);
        EXPECT_EQ(item(v, kTrayConnect)->enabled, c.connect);
        EXPECT_EQ(item(v, kTrayDisconnect)->enabled, c.disconnect);
    }
}

TEST(UiTray, MenuInEachLanguageWithTheStartAtSignInMark) {
    const std::pair<std::string, std::vector<std::string>> langs[] = {
        {"pt",
         {"Abrir o Tarnwick VPN", "", "Conectar", "Desconectar", "", "Salvar diagnóstico",
          "Iniciar com o sistema", "", "Sair"}},
        {"en",
         {"Open Tarnwick VPN", "", "Connect", "Disconnect", "", "Save diagnostics",
          "Start at sign-in", "", "Quit"}},
        {"es",
         {"Abrir Tarnwick VPN", "", "Conectar", "Desconectar", "", "Guardar diagnóstico",
          "Iniciar al iniciar sesión", "", "Salir"}},
    };
    for (const auto& [lang, labels] : langs) {
        SCOPED_TRACE(lang);
        const auto v = trayView(status(State::Idle), {.autostart = true}, lang);
        std::vector<std::string> got;
        for (const auto& i : v.menu) got.push_back(i.label);
        EXPECT_EQ(got, labels);
        EXPECT_TRUE(item(v, kTrayAutostart)->checked);
        EXPECT_TRUE(item(v, kTrayOpen)->isDefault);
    }
    EXPECT_FALSE(item(trayView(status(State::Idle), {}, "pt"), kTrayAutostart)->checked);
    // Set by the administrator's policy: shown, not to be changed.
    const auto fixed =
        trayView(status(State::Idle), {.autostart = true, .autostartFixed = true}, "pt");
    EXPECT_TRUE(item(fixed, kTrayAutostart)->checked);
    EXPECT_FALSE(item(fixed, kTrayAutostart)->enabled);
}

TEST(UiTray, NoticesForTheStepsThatCallForOne) {
    struct Case {
        std::string name;
        tunnel::Status before, after;
        std::string lang;
        std::optional<platform::TrayNotice> want;
    };
    tunnel::Status code = status(State::Connecting, "Desafio");
    code.NeedCode = true;
    tunnel::Status failed = status(State::Error, "Filial");
    failed.LastError = "OpenVPN encerrou antes de conectar";
    const Case cases[] = {
        {"up", status(State::Connecting, "Filial"),
         status(State::Connected, "Filial", "10.213.0.6"), "pt",
         platform::TrayNotice{"Conectado", "Filial · 10.213.0.6", false, kTrayOpen}},
        {"up, English", status(State::Reconnecting, "Filial"),
         status(State::Connected, "Filial", "10.213.0.6"), "en",
         platform::TrayNotice{"Connected", "Filial · 10.213.0.6", false, kTrayOpen}},
        {"dropped", status(State::Connected, "Filial", "10.213.0.6"),
         status(State::Reconnecting, "Filial"), "pt",
         platform::TrayNotice{"Conexão perdida", "Reconectando a Filial…", true, kTrayOpen}},
        {"a code", status(State::Connecting, "Desafio"), code, "es",
         platform::TrayNotice{"Se necesita un nuevo código MFA",
                              "Haga clic aquí para introducir el código.", true, kTrayOpen}},
        {"failed", status(State::Connecting, "Filial"), failed, "pt",
         platform::TrayNotice{"Falha na conexão", "OpenVPN encerrou antes de conectar", true,
                              kTrayOpen}},
        {"still reconnecting", status(State::Reconnecting, "Filial"),
         status(State::Reconnecting, "Filial"), "pt", std::nullopt},
        {"a code still asked for", code, code, "pt", std::nullopt},
        {"a first attempt retried", status(State::Connecting, "Filial"),
         status(State::Reconnecting, "Filial"), "pt", std::nullopt},
        {"the user disconnects", status(State::Connected, "Filial", "10.213.0.6"),
         status(State::Disconnecting, "Filial"), "pt", std::nullopt},
        {"and it is down", status(State::Disconnecting, "Filial"), status(State::Idle), "pt",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = trayNotice(c.before, c.after, c.lang);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->title, c.want->title);
        EXPECT_EQ(got->text, c.want->text);
        EXPECT_EQ(got->warning, c.want->warning);
        EXPECT_EQ(got->clickId, c.want->clickId);
    }
}

}  // namespace
}  // namespace tarn::ui
