#pragma once
// The development firewall: the three routes of the firewall's VPN API over HTTPS on a loopback
// address, with accounts and gateways from its configuration and faults on request.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "certs.h"
#include "config.h"

namespace httplib {
class SSLServer;
}

namespace tarn::devfirewall {

// One request as received, for tests that check what the client sent.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (names compared without regard to case); empty when absent.
    std::string header(const std::string& name) const;
    // How many times the header was sent.
    std::size_t headerCount(const std::string& name) const;
};

class DevFirewall {
  public:
    // `alternate` is presented once the configured number of requests has been served; when
    // absent, a self-signed certificate is made for it.
    DevFirewall(Config config, Identity identity, std::optional<Identity> alternate = {});
    ~DevFirewall();
    DevFirewall(const DevFirewall&) = delete;
    DevFirewall& operator=(const DevFirewall&) = delete;

    // Listens on `host` (127.0.0.1 or ::1) at `port` (0: a free one) and serves in the
    // background. Gives the port.
    Result<int> start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();

    int port() const { return port_; }
    // "https://127.0.0.1:PORT" (or "https://[::1]:PORT").
    std::string address() const;

    // Raw SHA-256 fingerprint of the certificate that new connections are shown.
    std::string fingerprint() const;
    // New connections are shown this certificate from now on. A connection made with the
    // earlier one is closed at its next request without an answer, as a firewall restarted with
    // its new certificate would have closed it.
    void useIdentity(Identity id);
    void setMisbehaviour(const Misbehaviour& m);
    // TLS handshakes begun since the start: one per connection that a client opened.
    int handshakes() const;

    // The newest 1000 requests, oldest first; when `logFile` is set, each is also appended to it as
    // one JSON line (written owner-only: it holds passwords).
    std::vector<RecordedRequest> requests() const;
    void setLogFile(std::string path);
    // A one-line summary of each request (never the password), for the console.
    void onRequest(std::function<void(const std::string&)> fn);

  private:
    struct Routes;
    friend struct Routes;

    int selectCertificate(void* ssl);
    // The identity that new connections get now; mu_ must be held.
    const Identity& presentedLocked() const;
    // Whether the connection was made with a certificate that new connections no longer get.
    bool outdated(const void* ssl) const;

    mutable std::mutex mu_;  // guards everything below except the server and its thread
    Config config_;
    Identity identity_;
    Identity alternate_;
    std::map<std::string, std::string> tokens_;  // token -> user
    std::vector<RecordedRequest> requests_;
    std::string logFile_;
    std::function<void(const std::string&)> onRequest_;
    int served_ = 0;
    int handshakes_ = 0;
    bool profileRefused_ = false;
    bool stopping_ = false;
    std::condition_variable wake_;  // ends delays early when the server stops
    std::mutex logMu_;              // serialises appends to the log file

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::string host_;
    int port_ = 0;
};

}  // namespace tarn::devfirewall
