/*
 * Turns bytes from OpenSSL's generator into hex text, and reports a failed draw as an error.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace tarn {

std::string hexLower(const unsigned char* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

Result<std::string> randHex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    // The bound stands before the cast because RAND_bytes takes an int count. For n = 0 it isn't
    // called and the result is empty.
    if (n > INT_MAX || (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1)) {
        return err("fonte de números aleatórios indisponível");
    }
    return hexLower(buf.data(), n);
}

}  // namespace tarn
