#pragma once
// The system's store of trusted root certificates.

#include <string>
#include <vector>

namespace tarn::platform {

// The DER encodings of the root certificates that the system trusts, for a verifier that
// cannot read the system's store itself (Windows: the ROOT store). Empty on POSIX, where
// OpenSSL's default locations, which honour SSL_CERT_FILE and SSL_CERT_DIR, are the store.
std::vector<std::string> systemRootCertificates();

}  // namespace tarn::platform
