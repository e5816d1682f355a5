/*
 * Links the firewall client to the tunnel: signIn yields a logged-in client, fetchProfile uses one
 * to get a prepared profile, and startTunnel passes that on to Connect.
 */
#include "flow/steps.h"

#include "firewall/address.h"

namespace tarn::flow {

Result<SignedIn> signIn(const std::string& server, const firewall::Pin& pin,
                        const std::string& user, const std::string& pass, const CodeSource& code) {
    SignedIn in;
    in.api = firewall::NewAPI(server, pin);
    in.code = code.given;
    in.codeAsked = TRY(in.api->Login(user, pass, in.code));
    if (in.codeAsked) {
        if (!code.ask) {
            // Returned as a success, not an error, so the caller must test needCode before using
            // me.
            in.needCode = true;
            return in;
        }
        in.code = code.ask();
        TRY(in.api->Login(user, pass, in.code));
    }
    TRY(in.api->doRequest("GET", "/api/vpn/me", nullptr, in.me));
    return in;
}

Result<tunnel::PreparedProfile> fetchProfile(firewall::API& api, const std::string& gateway,
                                             const std::optional<tunnel::Credentials>& relogin) {
    auto profile = api.Profile(gateway);
    if (!profile && relogin) {
        const Error* e = findApiError(profile.error());
        // Other failures, a 403 for instance, skip the new login and keep their first error.
        if (e != nullptr && e->status == 401) {
            TRY(api.Login(relogin->user, relogin->pass, relogin->code));
            profile = api.Profile(gateway);
        }
    }
    // After a retry this is the second download's error; a failed login has already returned its
    // own.
    if (!profile) return err(std::move(profile.error()));
    return tunnel::PrepareProfile(*profile, firewall::hostOf(api.Server));
}

Result<void> startTunnel(tunnel::Tunnel& tun, const std::string& gateway,
                         const tunnel::PreparedProfile& profile, const tunnel::Credentials& creds,
                         bool accountMfa) {
    // A static challenge alone makes the flag true, even with accountMfa false.
    return tun.Connect(gateway, profile.text, creds, accountMfa || profile.staticChallenge,
                       profile.removals);
}

}  // namespace tarn::flow
