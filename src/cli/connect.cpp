#include "cli/connect.h"

#include <iostream>
#include <optional>

#include "base/quote.h"
#include "cli/console.h"
#include "cli/options.h"
#include "firewall/address.h"
#include "firewall/api.h"
#include "firewall/pin.h"
#include "firewall/trust.h"
#include "flow/admin.h"
#include "flow/leftovers.h"
#include "flow/steps.h"
#include "platform/platform.h"
#include "settings/config.h"
#include "settings/preset.h"
#include "settings/trust.h"
#include "tunnel/profile.h"
#include "tunnel/tunnel.h"

namespace tarn::cli {

std::vector<std::string> tail(const std::vector<std::string>& lines, std::size_t n) {
    const std::size_t from = lines.size() > n ? lines.size() - n : 0;
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

std::vector<std::string> newLogLines(const tunnel::CountedLogs& logs, std::uint64_t& shown) {
    // The running count tells new lines apart even once old ones drop out at the front of the
    // full log; lines that dropped out before this look cannot be shown any more.
    const std::uint64_t fresh = logs.total >= shown ? logs.total - shown : logs.total;
    shown = logs.total;
    return tail(logs.lines, static_cast<std::size_t>(fresh));
}

namespace {

struct Options {
    std::string server, user, gateway;
    bool trust = false;
    bool verbose = false;
};

// Parses the options into `o`, with the saved settings as defaults. Gives how the command ends
// when the parser ends it: after a complaint or a help request.
std::optional<Ending> parseOptions(const std::vector<std::string>& args,
                                   const settings::Config& cfg, Options& o) {
    FlagSet flags("connect");
    flags.text(&o.server, "s", cfg.Server, "endereço do firewall (https://host[:porta])");
    flags.text(&o.user, "u", cfg.User, "usuário de VPN");
    flags.text(&o.gateway, "g", cfg.Gateway, "gateway SSL VPN");
    flags.boolean(&o.trust, "trust", false,
                  "confiar no certificado apresentado (primeiro uso) sem perguntar");
    flags.boolean(&o.verbose, "v", false, "mostrar o registro do OpenVPN");
    Ending ending;
    if (auto status = flags.parse(args, ending.errText)) {
        ending.status = *status;
        return ending;
    }
    return std::nullopt;
}

// Trust on first use: unless the pin is already known, probe the firewall and, when neither the
// system nor the administrator's list trusts its certificate, have the user confirm the
// fingerprint. With a pin known, a renewal that the administrator announced is taken.
Result<void> settleTrust(settings::Config& cfg, const settings::Listed& listed, const Options& o,
                         LineReader& reader) {
    if (!cfg.Pin.empty()) {
        if (TRY(flow::renewListedPin(cfg, listed)) != 0) {
            out("Certificado de " + cfg.Server + " renovado conforme o administrador anunciou.\n");
        }
        return {};
    }
    const auto probe = TRY(firewall::Probe(cfg.Server));
    if (settings::listedMatch(listed, cfg.Server, probe.Fingerprint) != 0) {
        settings::changeTrust(cfg, {settings::TrustStep::Confirm, cfg.Server, probe.Fingerprint});
        return {};
    }
    if (probe.Trusted) return {};
    out("Certificado de " + cfg.Server + " (SHA-256):\n  " +
        firewall::FormatFP(probe.Fingerprint.text()) + "\n");
    if (!o.trust) {
        const std::string answer =
            asciiLower(prompt(reader, "Confere com o informado pelo administrador? [s/N] "));
        if (answer.empty() || answer[0] != 's') return err("certificado não confirmado");
    }
    settings::changeTrust(cfg, {settings::TrustStep::Confirm, cfg.Server, probe.Fingerprint});
    return {};
}

// The first gateway of the account, or the one named `wanted` when the account has it.
Result<std::string> chooseGateway(const firewall::Me& me, const std::string& wanted) {
    if (me.Gateways.empty()) return err("nenhum gateway SSL VPN habilitado no firewall");
    for (const auto& g : me.Gateways) {
        if (g.Name == wanted) return g.Name;
    }
    return me.Gateways.front().Name;
}

// Follows the tunnel until the user interrupts, the tunnel falls back to idle, or it fails.
Result<void> monitor(tunnel::Tunnel& tun, bool verbose, LineReader& reader) {
    std::string lastKey;
    std::uint64_t shown = 0;  // log lines shown so far, by their running number
    for (;;) {
        if (platform::waitSignal(std::chrono::seconds(1)) != 0) {
            out("\nEncerrando…\n");
            tun.Disconnect();
            return {};
        }
        if (verbose) {
            for (const auto& line : newLogLines(tun.LogsCounted(), shown))
                out("  | " + terminalSafe(line) + "\n");
        }
        const tunnel::Status st = tun.Status();
        const std::string key = std::string(stateName(st.State)) + "|" + st.Detail;
        if (key != lastKey) {
            if (st.State == tunnel::State::Idle) return {};
            if (st.State == tunnel::State::Error) {
                out("Falha: " + terminalSafe(st.LastError) + "\n");
                for (const auto& line : tail(tun.Logs(), 15))
                    out("   " + terminalSafe(line) + "\n");
                tun.Disconnect();
                return err(st.LastError);
            }
            if (st.State == tunnel::State::Connected) {
                out("Conectado: IP " + terminalSafe(st.LocalIP) + " via " +
                    terminalSafe(st.Remote) + "\n");
            } else {
                out("… " + terminalSafe(st.Detail) + "\n");
            }
            lastKey = key;
        }
        // A code that cannot travel on the management connection is refused by the tunnel; the
        // status then still asks for one and the prompt comes again.
        if (st.NeedCode) (void)tun.SubmitCode(prompt(reader, "Novo código MFA: "));
    }
}

}  // namespace

Result<Ending> cliConnect(const std::vector<std::string>& args) {
    flow::sweepLeftovers();
    // Without its settings the command still works: the options and the prompts supply them.
    flow::Loaded loaded = flow::loadSettings();
    for (const auto& warning : loaded.warnings) out("aviso: " + terminalSafe(warning) + "\n");
    settings::Config& cfg = loaded.cfg;
    Options o;
    if (auto ended = parseOptions(args, cfg, o)) return *ended;
    LineReader reader(std::cin);

    const std::string server = TRY(firewall::NormalizeServer(o.server));
    if (loaded.policy.ServerFixed && server != loaded.policy.Server) {
        return err("o firewall é definido pela política do administrador: " + loaded.policy.Server);
    }
    settings::changeTrust(cfg, {settings::TrustStep::Choose, server, {}});
    TRY_VOID(settleTrust(cfg, loaded.listed, o, reader));

    std::string user = o.user;
    if (user.empty()) user = prompt(reader, "Usuário: ");
    const std::string pass = readSecret(reader, "Senha: ");

    // The console logs in without a code first and asks for one only when the firewall wants it.
    const flow::CodeSource askCode{"", [&reader] { return prompt(reader, "Código MFA: "); }};
    const flow::SignedIn login = TRY(flow::signIn(cfg.Server, cfg.Pin, user, pass, askCode));
    const std::string gateway = TRY(chooseGateway(login.me, o.gateway));
    // No second login here when the download is refused: the console reports the refusal.
    const tunnel::PreparedProfile prepared =
        TRY(flow::fetchProfile(*login.api, gateway, std::nullopt));

    cfg.User = user;
    cfg.Gateway = gateway;
    // A failed save does not stop the connection; the user learns that the settings were not
    // kept, as a failed read is reported.
    if (auto saved = settings::saveConfig(cfg); !saved) {
        out("aviso: " + terminalSafe(saved.error().message()) + "\n");
    }

    tunnel::Tunnel tun;
    TRY_VOID(flow::startTunnel(tun, gateway, prepared, {user, pass, login.code}, login.codeAsked));
    // Interrupt, termination and the closing of the terminal all end in Disconnect below.
    platform::subscribeSignals();
    out("Conectando a " + terminalSafe(gateway) + " … (Ctrl+C encerra)\n");
    TRY_VOID(monitor(tun, o.verbose, reader));
    return Ending{};
}

}  // namespace tarn::cli
