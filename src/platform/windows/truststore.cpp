// The trust store on Windows: the system's ROOT store.

#include "platform/truststore.h"

#include "platform/windows/support.h"

namespace tarn::platform {

// Copies the encoded bytes of each certificate in the store into a string; a store that fails to
// open gives an empty list, not an error.
std::vector<std::string> systemRootCertificates() {
    std::vector<std::string> roots;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return roots;
    // Each call frees the context passed to it, so leaving the loop early would leak one.
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(store, cert)) {
        roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    ::CertCloseStore(store, 0);
    return roots;
}

}  // namespace tarn::platform
