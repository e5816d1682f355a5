/*
 * Turns fingerprint text into lower-case pins and compares them; parse checks length and digits
 * first, while the constructor takes text of any form.
 */
#include "firewall/pin.h"

#include <algorithm>

#include "base/quote.h"

namespace tarn::firewall {

namespace {

// A SHA-256 digest written as hexadecimal digits.
constexpr std::size_t kRawLength = 64;

bool hexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Pin::Pin(std::string_view text) : text_(asciiLower(text)) {}

Result<Pin> Pin::parse(std::string_view text) {
    if (text.size() != kRawLength) {
        return err("\"pin\" deve ter 64 dígitos hexadecimais (tem " + std::to_string(text.size()) +
                   " caracteres)");
    }
    if (!std::all_of(text.begin(), text.end(), hexDigit)) {
        return err("\"pin\" deve ter só dígitos hexadecimais");
    }
    return Pin(text);
}

bool Pin::matches(const Pin& presented) const {
    // Two empty pins hold equal text, so without the first test an unset pin would match a
    // fingerprint that came back empty.
    return !text_.empty() && text_ == presented.text_;
}

}  // namespace tarn::firewall
