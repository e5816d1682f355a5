/*
 * Checks the sizes first, since CRYPTO_memcmp reads the same number of bytes from both.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

namespace tarn {

bool constantTimeEqual(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tarn
