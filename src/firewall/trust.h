#pragma once
// Certificate fingerprints, the operating system's trust decision and the probe that fetches
// a firewall's certificate before any trust exists.

#include <openssl/x509.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firewall/pin.h"

namespace tarn::firewall {

// What the probe learned about the certificate that the firewall presents.
struct ProbeResult {
    Pin Fingerprint;       // raw fingerprint of the leaf certificate
    bool Trusted = false;  // the system trusts the presented chain for the host
};

// The raw fingerprint: SHA-256 of the certificate's DER encoding as 64 lower-case hex digits.
std::string fingerprint(X509* cert);
std::string fingerprintDer(std::string_view der);

// Whether the system's trust store accepts the chain (leaf first, then the intermediates in the
// order sent) for `host` (a DNS name, or an IP address) for server authentication at the
// current time. Never fails: any problem gives false.
bool systemTrusted(std::span<X509* const> chain, const std::string& host);

// The chain that the server sent, leaf first, as OpenSSL hands it to a certificate-verification
// callback. The certificates belong to `store`: they live as long as the handshake does.
std::vector<X509*> presentedChain(X509_STORE_CTX* store);

// How far a probe came, and how long each of its steps took: the name's lookup, the TCP
// connection, the TLS handshake. -1 for a step not reached.
struct ProbeSteps {
    std::string address;  // the address connected to; empty when none was
    long long lookupMs = -1;
    long long connectMs = -1;
    long long handshakeMs = -1;
};

// Connects directly (never through a proxy) to the normalised address, completes a TLS
// handshake without verification, and reports the leaf's fingerprint and the system's trust.
// Connecting and the handshake together take at most 8 seconds. `steps`, when given, learns how
// far it came, failure or not.
Result<ProbeResult> Probe(const std::string& server, ProbeSteps* steps = nullptr);

}  // namespace tarn::firewall
