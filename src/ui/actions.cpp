#include "ui/actions.h"

#include "flow/steps.h"
#include "report/report.h"

namespace tarn::ui {

namespace {

// The login's MFA code is reused by a connect that comes this soon after the login: the page
// asks for the code once, and a code that old may already have been used up by the firewall.
constexpr auto kCodeReuse = std::chrono::seconds(50);

}  // namespace

Result<Started> startSessionTunnel(uiServer& s, const std::string& gateway, std::string code) {
    std::shared_ptr<session> sess;
    std::string loginCode;
    {
        std::lock_guard lock(s.mu);
        sess = s.sess;
        if (sess) loginCode = sess->code;
    }
    if (!sess) return Started::NeedSignIn;
    if (code.empty() && Clock::now() - sess->codeAt < kCodeReuse) code = loginCode;
    if (sess->mfa && code.empty()) return Started::NeedCode;

    // The session's token may have run out since the login: the session logs in once more on
    // its client, with the code only for an account that signs in with one.
    const tunnel::Credentials relogin{sess->user, sess->pass, sess->mfa ? code : std::string()};
    const auto prepared = TRY(flow::fetchProfile(*sess->api, gateway, relogin));
    TRY_VOID(
        flow::startTunnel(*s.tun, gateway, prepared, {sess->user, sess->pass, code}, sess->mfa));
    std::lock_guard lock(s.mu);
    sess->code.clear();
    s.cfg.Gateway = gateway;
    return Started::Yes;
}

ReportFile makeReport(uiServer& s, const std::string& source) {
    settings::Config cfg;
    std::shared_ptr<session> sess;
    std::string code;
    {
        std::lock_guard lock(s.mu);
        cfg = s.cfg;
        sess = s.sess;
        if (sess) code = sess->code;
    }
    report::Inputs in = report::gather(cfg, source);
    in.tunnel = s.tun->Diagnostics();
    in.secrets.add(s.token);
    if (sess) {
        in.secrets.add(sess->pass);
        in.secrets.add(code);
        if (sess->api) in.secrets.add(sess->api->Token());
    }
    if (!cfg.Server.empty()) in.check = report::checkFirewall(cfg.Server);
    return {report::fileName(in.at), report::render(in)};
}

}  // namespace tarn::ui
