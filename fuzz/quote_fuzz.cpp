// The quoting helpers: what reaches a terminal, a message, the management connection or a JSON
// text keeps its meaning and carries no raw control character.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/quote.h"
#include "check.h"
#include "tunnel/management.h"

namespace {

// decodeUtf8 moves i forward itself, which is why the loop has no step of its own.
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        bool valid = true;
        tarn::decodeUtf8(s, i, valid);
        if (!valid) return false;
    }
    return true;
}

// Looks at code points, not bytes, so U+0085 is found although it is written as C2 85. Invalid
// sequences are passed over, so callers check validUtf8 as well.
bool hasControl(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        bool valid = true;
        const char32_t c = tarn::decodeUtf8(s, i, valid);
        if (valid && (c < 0x20 || (c >= 0x7f && c <= 0x9f))) return true;
    }
    return false;
}

// Reverses mgmtQuote: the text between the quotes, each backslash taking the next character.
std::string unquote(std::string_view q) {
    // Without the size check, a single quote character would pass as both the opening and the
    // closing one.
    FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '\\') {
            // A backslash in last place would have escaped the closing quote.
            FUZZ_CHECK(i + 1 < q.size());
            ++i;
        } else {
            FUZZ_CHECK(q[i] != '"');
        }
        out.push_back(q[i]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string shown = tarn::terminalSafe(in);
    FUZZ_CHECK(validUtf8(shown) && !hasControl(shown));
    // Text that is already clean must come through unchanged; a line feed counts as a control
    // here, so such input is left out.
    if (validUtf8(in) && !hasControl(in)) FUZZ_CHECK(shown == in);

    const std::string quoted = tarn::quoteText(in);
    FUZZ_CHECK(validUtf8(quoted) && !hasControl(quoted));

    FUZZ_CHECK(unquote(tarn::tunnel::mgmtQuote(in)) == in);

    const std::string js = tarn::jsonString(in);
    FUZZ_CHECK(validUtf8(js));
    // A byte check is enough, since every byte of a multi-byte UTF-8 character is 0x80 or above.
    for (char c : js) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    auto back = tarn::readJson(js);
    FUZZ_CHECK(back.has_value() && back->is_string());
    // Invalid bytes cannot stand in js, which must be valid UTF-8, so only valid input has to come
    // back the same.
    if (validUtf8(in)) FUZZ_CHECK(back->get<std::string>() == in);

    const std::string scrv = tarn::tunnel::scrv1(in, in);
    FUZZ_CHECK(scrv.starts_with("SCRV1:") && scrv.find('\n') == std::string::npos);
    return 0;
}
