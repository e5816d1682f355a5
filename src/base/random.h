#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tarn {

// n bytes from the system's cryptographic random source as 2n lower-case hex digits.
// Fails rather than ever returning a predictable value.
Result<std::string> randHex(std::size_t n);

// Lower-case hex of raw bytes, high half first.
std::string hexLower(const unsigned char* data, std::size_t n);

}  // namespace tarn
