#pragma once
// The steps of a connection that the console command and the browser interface both take, each
// in one place: signing in (with the MFA code) and listing the gateways, downloading and
// preparing a gateway's profile, and starting the tunnel. Where the two front ends differ, the
// difference is an argument of the step.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "firewall/api.h"
#include "tunnel/credentials.h"
#include "tunnel/profile.h"
#include "tunnel/tunnel.h"

namespace tarn::flow {

// Where a login's MFA code comes from.
struct CodeSource {
    // Sent with the first login: the page posts it with the user name and password, the console
    // sends none.
    std::string given;
    // Asked for once when the first login's answer wants a code: the console prompts. Null: the
    // sign-in ends there and says that a code is needed; the page asks and logs in again.
    std::function<std::string()> ask;
};

struct SignedIn {
    std::shared_ptr<firewall::API> api;  // the new client, holding the login's token
    // The firewall wants a code and none could be asked for; nothing below is filled then.
    bool needCode = false;
    bool codeAsked = false;  // the first login's answer wanted a code
    std::string code;        // the code of the login that counted
    firewall::Me me;         // the account and its gateways
};

// Logs in to `server` with a new client under `pin` (none: only the system's trust admits the
// certificate) and reads the account and its gateways (GET /api/vpn/me) on it. After a code that
// was asked for, the second login's answer is not looked at for another request of a code.
Result<SignedIn> signIn(const std::string& server, const firewall::Pin& pin,
                        const std::string& user, const std::string& pass, const CodeSource& code);

// Downloads `gateway`'s profile on `api` and prepares it for the firewall's host. With `relogin`,
// a download refused with 401 (the token no longer taken) is tried once more after one new login
// on the same client with those credentials, whether or not that login wants a code; without
// it, the refusal is the result.
Result<tunnel::PreparedProfile> fetchProfile(firewall::API& api, const std::string& gateway,
                                             const std::optional<tunnel::Credentials>& relogin);

// Starts `tun` to `gateway` with the prepared profile. OpenVPN is answered with MFA codes when
// the front end knows that the account signs in with one (`accountMfa`) or the profile carries a
// static challenge.
Result<void> startTunnel(tunnel::Tunnel& tun, const std::string& gateway,
                         const tunnel::PreparedProfile& profile, const tunnel::Credentials& creds,
                         bool accountMfa);

}  // namespace tarn::flow
