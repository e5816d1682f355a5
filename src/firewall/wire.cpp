#include "firewall/wire.h"

#include <charconv>
#include <cmath>

namespace tarn::firewall {
namespace {

bool keptInSegment(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The number as a JSON reader that keeps every number as a double sees it.
double asDouble(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

// Shortest round-trip digits; exponent form when the decimal exponent is below -4 or at
// least 6, which is the general format's rule with the precision taken as 6.
std::string shortestG(double d) {
    const std::string sci = shortestDigits(d, std::chars_format::scientific);
    const auto e = sci.find('e');
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    if (exp < -4 || exp >= 6) return sci;
    return shortestDigits(d, std::chars_format::fixed);
}

void text(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "<nil>";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::string:
            out += v.get_ref<const std::string&>();
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ' ';
                first = false;
                text(e, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += "map[";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ' ';
                first = false;
                out += it.key();
                out += ':';
                text(it.value(), out);
            }
            out += ']';
            break;
        }
        default:
            out += shortestG(asDouble(v));
            break;
    }
}

// A number that no double can hold (such as 1e400) makes the value unreadable, as it would
// for any reader that keeps numbers as doubles.
bool allFinite(const Json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_structured()) {
        for (const auto& e : v) {
            if (!allFinite(e)) return false;
        }
    }
    return true;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptInSegment(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string detailText(const Json& v) {
    std::string out;
    text(v, out);
    return out;
}

Result<Json> parseReply(std::string_view body) {
    Json v = TRY(readJson(body));
    if (!allFinite(v)) return err("json: number out of range");
    return v;
}

Result<void> expectObject(const Json& v, std::string_view what) {
    if (v.is_null() || v.is_object()) return {};
    return err(decodeTypeError(v, what));
}

}  // namespace tarn::firewall
