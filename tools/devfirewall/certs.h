#pragma once
// Certificates for the development firewall and the tests: keys, self-signed and CA-issued
// certificates with chosen names and validity, and PEM files. Everything is made at run time;
// no key is ever stored in the repository.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarn::devfirewall {

using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// What a new certificate says about itself.
struct CertOptions {
    std::string commonName = "devfirewall";
    std::vector<std::string> dnsNames = {"localhost"};
    std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
    // Validity relative to now; a negative notAfter makes an expired certificate.
    std::chrono::seconds notBefore = -std::chrono::hours(1);
    std::chrono::seconds notAfter = std::chrono::hours(24 * 30);
    bool isCA = false;
    // Extended key usage of a server certificate; empty leaves the extension out.
    std::string extendedKeyUsage = "serverAuth";
};

// A certificate with its key, and the intermediates to send after it.
struct Identity {
    X509Ptr cert;
    KeyPtr key;
    std::vector<X509Ptr> chain;
};

// A fresh P-256 key.
Result<KeyPtr> newKey();

// A self-signed certificate for opts with a new key.
Result<Identity> selfSigned(const CertOptions& opts);

// A certificate for opts with a new key, signed by `issuer`; its chain is the issuer's chain
// with the issuer in front, except when the issuer is self-signed (a root is never sent).
Result<Identity> issuedBy(const CertOptions& opts, const Identity& issuer);

// Reads a PEM certificate file (the certificate, then any intermediates) and a PEM key file.
Result<Identity> loadIdentity(const std::string& certFile, const std::string& keyFile);

// PEM text of a certificate (with its chain when asked) and of a private key.
std::string certPem(const Identity& id, bool withChain = false);
std::string keyPem(const Identity& id);

// DER bytes of a certificate.
std::string certDer(X509* cert);

}  // namespace tarn::devfirewall
