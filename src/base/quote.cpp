/*
 * Decodes, encodes, escapes and trims UTF-8 text by hand. The escaping and trimming functions walk
 * their input with decodeUtf8, remember where each sequence began, and then copy its original
 * bytes, write an escape or move a boundary. Because the decoder advances on bad input too, the
 * forward walks end on any bytes. Nothing is kept between calls.
 */
#include "base/quote.h"

#include <cstdio>

namespace tarn {

// The caller must ensure i < s.size(), as s[i] is read unchecked. For the bytes C3 A9 the lead
// gives length 2 and cp 3, and the second byte makes it (3 << 6) | 0x29 = 0xE9.
char32_t decodeUtf8(std::string_view s, std::size_t& i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // len is still 0 for a stray continuation byte or a lead from F8 up. A sequence cut off by the
    // end of the text also stops here, before the loop could read past it.
    if (len == 0 || i + len > s.size()) {
        valid = false;
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            valid = false;
            // Skipping one byte instead of len lets the next call start right after the lead: C3
            // followed by "A" costs only the C3, and the A is kept.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values past Unicode's end and surrogates: C0 80 gives 0, below the
    // two-byte minimum of 0x80, and ED A0 80 gives 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

std::string terminalSafe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char buf[8];
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        bool valid = true;
        const char32_t c = decodeUtf8(s, i, valid);
        // s[start] is the byte to show in each of these cases: the bad byte itself, or a control
        // that is one byte long. A backslash in the text is not escaped, so the result cannot be
        // reliably turned back.
        if (!valid || c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
            out += buf;
        } else if (c >= 0x80 && c <= 0x9f) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

// The caller passes a code point up to 0x10FFFF that is no surrogate; neither is checked here.
// 0x20AC falls in the three-byte range and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Printable means letters, marks, numbers, punctuation, symbols and the ASCII space. Without a
// Unicode table at hand this treats every assigned-looking non-ASCII character as printable
// except the separators, controls and format characters that matter in practice.
bool isPrintable(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    if (c >= 0x80 && c <= 0xA0) return false;
    if (c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x3000 || c == 0xFEFF) return false;
    if (c >= 0x2000 && c <= 0x200F) return false;
    if (c >= 0x2028 && c <= 0x202F) return false;
    if (c >= 0x205F && c <= 0x206F) return false;
    if (c >= 0xD800 && c <= 0xF8FF) return false;  // surrogates and private use
    if (c >= 0xFFF0 && c <= 0xFFFB) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    if (c >= 0xE0000) return false;
    return true;
}

}  // namespace

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        bool valid = true;
        const char32_t c = decodeUtf8(s, i, valid);
        if (!valid) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
            out += buf;
            continue;
        }
        // In these cases `continue` goes on with the next character of the loop; only the default
        // leaves the switch for the printable test below.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (isPrintable(c)) {
            out.append(s.substr(start, i - start));
        } else if (c < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += '"';
    return out;
}

// An invalid byte counts as text and stops the trimming at either end. For input that is all white
// space the first loop reaches the end, the second does not run, and the result is empty.
std::string trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        bool valid = true;
        const char32_t c = decodeUtf8(s, i, valid);
        if (!valid || !isUnicodeSpace(c)) break;
        begin = i;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last UTF-8 sequence.
        std::size_t k = end - 1;
        while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t i = k;
        bool valid = true;
        const char32_t c = decodeUtf8(s, i, valid);
        // The decoded sequence must end exactly at `end`. With a blank followed by a stray 0x80,
        // the step back lands on the blank, which decodes one byte short of `end`, so both bytes
        // stay.
        if (!valid || i != end || !isUnicodeSpace(c)) break;
        end = k;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        // Bytes of multi-byte UTF-8 sequences lie outside A to Z, whether char is signed or not,
        // and pass unchanged.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

}  // namespace tarn
