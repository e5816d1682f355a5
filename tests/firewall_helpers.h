#pragma once
// Helpers for the firewall tests: a test certificate authority that the tests make "trusted by
// the system" through SSL_CERT_FILE, certificates issued on demand, and development firewalls
// on loopback addresses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "certs.h"
#include "fixtures.h"
#include "server.h"

namespace tarn::test {

// A root CA made for one test, written to a PEM file. While `trusted()` is held, OpenSSL's
// default store holds this root alone: SSL_CERT_FILE names its file and SSL_CERT_DIR an empty
// folder, so nothing on the machine changes and no other root counts.
class TestCA {
  public:
    TestCA() {
        devfirewall::CertOptions opts;
        opts.commonName = "Tarn Test Root";
        opts.isCA = true;
        opts.dnsNames.clear();
        opts.ipAddresses.clear();
        auto made = devfirewall::selfSigned(opts);
        if (!made) throw std::runtime_error(made.error().msg);
        root_ = std::move(*made);
        writeFile(dir_.file("ca.pem"), devfirewall::certPem(root_));
        std::filesystem::create_directory(dir_.file("empty"));
    }

    const devfirewall::Identity& root() const { return root_; }

    struct Trust {
        explicit Trust(const TestCA& ca)
            : file("SSL_CERT_FILE", ca.dir_.file("ca.pem")),
              dir("SSL_CERT_DIR", ca.dir_.file("empty")) {}
        ScopedEnv file;
        ScopedEnv dir;
    };
    std::unique_ptr<Trust> trusted() const { return std::make_unique<Trust>(*this); }

    // A server certificate issued by this root (or by `issuer` when given).
    devfirewall::Identity issue(devfirewall::CertOptions opts,
                                const devfirewall::Identity* issuer = nullptr) const {
        auto made = devfirewall::issuedBy(opts, issuer != nullptr ? *issuer : root_);
        if (!made) throw std::runtime_error(made.error().msg);
        return std::move(*made);
    }

    static void writeFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

  private:
    TempDir dir_;
    devfirewall::Identity root_;
};

inline devfirewall::Identity selfSignedCert(devfirewall::CertOptions opts = {}) {
    auto made = devfirewall::selfSigned(opts);
    if (!made) throw std::runtime_error(made.error().msg);
    return std::move(*made);
}

// A development firewall serving `config` with `id`, started on `host` at a free port.
inline std::unique_ptr<devfirewall::DevFirewall> startFirewall(
    devfirewall::Config config, devfirewall::Identity id, const std::string& host = "127.0.0.1") {
    auto fw = std::make_unique<devfirewall::DevFirewall>(std::move(config), std::move(id));
    auto port = fw->start(host);
    if (!port) throw std::runtime_error(port.error().msg);
    return fw;
}

}  // namespace tarn::test
