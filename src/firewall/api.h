#pragma once
// The client of the firewall's VPN API: login, the account query and the profile download,
// every connection passing the certificate check (pin or system trust for the host).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "firewall/pin.h"

namespace tarn::firewall {

// One SSL VPN gateway of the account.
struct Gateway {
    std::string Name;       // "name": selects the profile to download
    std::string Address;    // "address", as the firewall gives it
    std::int64_t Port = 0;  // "port"

    bool operator==(const Gateway&) const = default;
};

// The account record of GET /api/vpn/me.
struct Me {
    std::string User;               // "user"
    bool MFA = false;               // "mfa": the account signs in with an MFA code
    std::vector<Gateway> Gateways;  // "gateways", in the firewall's order
    // The reply held a list under "gateways", possibly empty; false when it was absent or null.
    bool GatewaysListed = false;

    bool operator==(const Me&) const = default;
};

// The message of the certificate check when neither the pin nor the system's trust admits the
// firewall's certificate.
inline constexpr std::string_view kCertChangedMsg =
    "certificado do firewall mudou ou não é confiável — confirme a impressão digital novamente";

// Fills a record from a reply's JSON: member names match exactly or else without regard to
// letter case, unknown members are ignored, missing or null ones leave the field as it is, and
// a member of another JSON type is an error.
Result<void> decodeReply(const Json& v, Gateway& out);
Result<void> decodeReply(const Json& v, Me& out);

// The JSON forms, with the wire's member names, for passing the records on.
Json toJson(const Gateway& g);
Json toJson(const Me& m);
// The same with the members in declaration order, as values and as compact text:
// {"name":..,"address":..,"port":..} and {"user":..,"mfa":..,"gateways":[..]}.
JsonOut toJsonOut(const Gateway& g);
JsonOut toJsonOut(const Me& m);
std::string toJsonText(const Gateway& g);
std::string toJsonText(const Me& m);

// Fills a record from a reply; see doRequest.
using ReplyReader = std::function<Result<void>(const Json&)>;

template <typename T>
concept Decodable = requires(const Json& v, T& t) {
    { decodeReply(v, t) } -> std::same_as<Result<void>>;
};

struct HttpClient;

// The API client. One object per login; it may be used from several threads at once. Its
// connections stay open for its later requests, and every new one, a redirect's included,
// passes the certificate check.
class API {
  public:
    API(std::string server, Pin pin);
    ~API();
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    const std::string Server;  // normalised address; every request URL is Server + path
    const firewall::Pin Pin;   // raw fingerprint confirmed for Server, or empty

    // The bearer token of the last successful login; empty until then.
    std::string Token() const;

    // One exchange: sends `body` (if any) as compact JSON, fills the record through `into`
    // (if any) from a reply below 400, and gives the body; a body over 4 MiB is an error. A reply
    // of 400 or more gives an error with its status (see apiError), its message the reply's
    // "detail" or else its status text.
    Result<std::string> doRequest(std::string_view method, std::string_view path,
                                  const Json* body = nullptr, const ReplyReader& into = nullptr);

    // The same, filling a record such as Me: api.doRequest("GET", "/api/vpn/me", nullptr, me).
    // The record changes only when the whole reply decodes.
    template <Decodable T>
    Result<std::string> doRequest(std::string_view method, std::string_view path, const Json* body,
                                  T& into) {
        T filled = into;
        auto r =
            doRequest(method, path, body,
                      ReplyReader([&filled](const Json& v) { return decodeReply(v, filled); }));
        if (r) into = std::move(filled);
        return r;
    }

    // Logs in. Gives true when the account needs an MFA code (the token is then unchanged) and
    // false once a token has been stored.
    Result<bool> Login(const std::string& user, const std::string& password,
                       const std::string& code);

    // The OpenVPN profile of a gateway, as text; "perfil do gateway maior que 4 MiB" when the
    // body is over the limit.
    Result<std::string> Profile(const std::string& gateway);

    // The limit of one exchange, 20 seconds unless changed (tests shorten it).
    void setTimeout(std::chrono::milliseconds limit);

  private:
    mutable std::mutex mu_;  // guards token_ and timeout_
    std::string token_;
    std::chrono::milliseconds timeout_{std::chrono::seconds(20)};
    std::unique_ptr<HttpClient> hc_;
};

// A client for a normalised address and a pin (raw fingerprint, or empty). Does not contact
// the firewall.
std::unique_ptr<API> NewAPI(const std::string& server, const Pin& pin);

}  // namespace tarn::firewall
