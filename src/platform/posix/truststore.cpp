// The trust store on Linux and other POSIX systems: OpenSSL reads it itself.

#include "platform/truststore.h"

namespace tarn::platform {

std::vector<std::string> systemRootCertificates() {
    return {};
}

}  // namespace tarn::platform
