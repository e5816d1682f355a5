/*
 * Reads and writes JSON around nlohmann's parser and value types. Incoming text first passes a
 * repair step that replaces bad UTF-8 and lone surrogate escapes, then the parser, whose callback
 * bounds the nesting and can stop after one value. Outgoing values are walked by one recursive
 * writer that serves the compact and the indented form and sends strings and names through
 * jsonString. Member access sits on top: the lenient form calls the strict one, which finds names
 * by an exact search and then a caseless one. Nothing is kept between calls.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/quote.h"

namespace tarn {

namespace {

// Reads four hex digits of either letter case, so "00e9" gives 0xE9. A failure may leave v partly
// filled, so v counts only after a true return.
bool hex4(std::string_view s, std::size_t at, unsigned& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = s[k];
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
    }
    return true;
}

// Invalid UTF-8 bytes and unpaired surrogate escapes read as U+FFFD, as lenient JSON readers
// do, instead of spoiling the whole document: one stray byte in a hand-edited settings file or
// a firewall reply then costs only the text it stands in. nlohmann rejects both outright.
std::string replaceInvalidText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Handled alike inside and outside strings; a replacement character outside a string is
        // still there for the parser to reject.
        if (c >= 0x80) {
            const std::size_t start = i;
            bool valid = true;
            decodeUtf8(text, i, valid);
            if (valid) {
                out.append(text.substr(start, i - start));
            } else {
                // One replacement per bad byte, because decodeUtf8 moves on by a single byte when
                // it fails.
                out += "\xEF\xBF\xBD";
            }
            continue;
        }
        // Inside a string an escaped quote never reaches this toggle: the backslash branch below
        // consumes both of its characters at once.
        if (c == '"') inString = !inString;
        // A backslash as the very last byte is copied alone here, which keeps text[i + 1] below in
        // range.
        if (!inString || c != '\\' || i + 1 >= text.size()) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        unsigned v = 0;
        if (text[i + 1] != 'u' || !hex4(text, i + 2, v)) {
            out.append(text.substr(i, 2));  // another escape, kept whole
            i += 2;
            continue;
        }
        unsigned low = 0;
        const bool paired = v >= 0xD800 && v <= 0xDBFF && i + 12 <= text.size() &&
                            text[i + 6] == '\\' && text[i + 7] == 'u' && hex4(text, i + 8, low) &&
                            low >= 0xDC00 && low <= 0xDFFF;
        if (paired) {
            out.append(text.substr(i, 12));
            i += 12;
        } else if (v >= 0xD800 && v <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text.substr(i, 6));
            i += 6;
        }
    }
    return out;
}

// nlohmann's message without its identifier ("[json.exception.parse_error.101] ") and without
// the "; last read: '...'" part, which would repeat the text's own bytes.
std::string readerMessage(const Json::exception& e) {
    std::string msg = e.what();
    if (msg.starts_with("[json.exception.")) {
        if (const auto close = msg.find("] "); close != std::string::npos) msg.erase(0, close + 2);
    }
    if (const auto lastRead = msg.find("; last read: "); lastRead != std::string::npos) {
        // Erases to the end of the message, so anything nlohmann adds after the quoted text goes
        // too.
        msg.erase(lastRead);
    }
    return msg;
}

// Thrown by the reader's callback to end the reading early; caught in read() alone.
struct TooDeep {};
// Thrown by the same callback to carry the finished outermost value out of the parser; it too is
// caught in read() alone.
struct FirstValue {
    Json value;
};

// Whether anything after the first value is an error or is left unparsed.
enum class Extent { whole, firstValue };

// Reads one JSON value after mending invalid text. The reader's callback sees each array and
// object open with the nesting depth around it, so the depth limit needs no pass of its own; it
// also sees the outermost value end, where a first-value read stops without looking further.
Result<Json> read(std::string_view text, Extent extent) {
    // The copy must outlive the parse, which runs on its iterators. Error positions count its
    // bytes, so one bad byte replaced by three shifts later columns on that line by two.
    const std::string clean = replaceInvalidText(text);
    const auto watch = [extent](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        const bool opens = event == E::object_start || event == E::array_start;
        // The outermost container opens at depth 0, so 64 levels use depths 0 to 63 and the 65th,
        // at depth 64, is refused.
        if (opens && depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
        const bool ends = event == E::object_end || event == E::array_end || event == E::value;
        // An inner value also fires an end event, but at depth 1 or more; depth 0 singles out the
        // outermost one, be it a container or a bare scalar.
        if (extent == Extent::firstValue && depth == 0 && ends) {
            throw FirstValue{std::move(parsed)};
        }
        // False would make nlohmann drop the item from the result.
        return true;
    };
    // The two private signals and nlohmann's own exceptions become results here; others, such as
    // std::bad_alloc, pass through to the caller.
    try {
        return Json::parse(clean.begin(), clean.end(), watch);
    } catch (const TooDeep&) {
        return err("json: arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) +
                   " levels");
    } catch (FirstValue& first) {
        return std::move(first.value);
    } catch (const Json::exception& e) {
        return err(readerMessage(e));
    }
}

// The JSON number form: plain decimal, exponent form only for very small or very large
// magnitudes, with the exponent written without a leading zero.
template <typename J>
std::string jsonNumber(const J& v) {
    // Must come before the signed test, because is_number_integer() is true for unsigned values as
    // well: 18446744073709551615 read as int64 would come out as -1.
    if (v.is_number_unsigned()) return std::to_string(v.template get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.template get<std::int64_t>());
    const double d = v.template get<double>();
    if (!std::isfinite(d)) return "null";
    const double a = std::fabs(d);
    // Zero is kept out of the exponent form, so it is written as 0 and not as 0e+00.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        std::string s = shortestDigits(d, std::chars_format::scientific);
        const std::size_t n = s.size();
        // std::to_chars writes at least two exponent digits: 1e-07 becomes 1e-7 here. Positive
        // exponents start at 21 and three-digit ones do not match the pattern, so neither has a
        // zero to drop.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
        return s;
    }
    return shortestDigits(d, std::chars_format::fixed);
}

// Writes `v`; `indent` below zero gives the compact form, otherwise the nesting depth of `v`
// in the indented form. The text is written here rather than by dump() because the string and
// number forms differ from nlohmann's.
template <typename J>
void write(const J& v, std::string& out, int indent) {
    const bool pretty = indent >= 0;
    auto newline = [&](int depth) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    switch (v.type()) {
        case J::value_t::null:
        case J::value_t::discarded:
            out += "null";
            break;
        case J::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case J::value_t::string:
            out += jsonString(v.template get_ref<const std::string&>());
            break;
        case J::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                // The compact form needs the explicit -1: indent + 1 would be 0 there and switch
                // the nested values to the indented layout.
                write(e, out, pretty ? indent + 1 : -1);
            }
            // The closing bracket sits one level left of the elements. While `first` is still true
            // nothing was written, and no line break may come between the brackets.
            if (!first) newline(indent);
            out += ']';
            break;
        }
        case J::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                out += jsonString(it.key());
                out += pretty ? ": " : ":";
                write(it.value(), out, pretty ? indent + 1 : -1);
            }
            if (!first) newline(indent);
            out += '}';
            break;
        }
        default:
            out += jsonNumber(v);
            break;
    }
}

}  // namespace

std::string jsonText(const JsonOut& v) {
    std::string out;
    write(v, out, -1);
    return out;
}

std::string jsonText(const Json& v) {
    std::string out;
    write(v, out, -1);
    return out;
}

// Depth 0 turns the layout on. For {"a":[1]} the name is indented by two blanks, the 1 by four,
// the ] by two and the final } by none.
std::string jsonTextIndented(const JsonOut& v) {
    std::string out;
    write(v, out, 0);
    return out;
}

// Anything but white space after the value is an error, and so is an empty text.
Result<Json> readJson(std::string_view text) {
    return read(text, Extent::whole);
}

// The text {"a":1}{"b":2} gives {"a":1}. An empty text is still an error, since no value ever ends
// in it.
Result<Json> readFirstJson(std::string_view text) {
    return read(text, Extent::firstValue);
}

// A discarded value differs from JSON null, which the text null yields, so is_discarded() tells
// failure apart. member() finds nothing in it, as it is not an object.
Json parseJson(std::string_view text) {
    auto v = readJson(text);
    return v ? std::move(*v) : Json(Json::value_t::discarded);
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    char buf[8];
    // The loop has no step of its own: decodeUtf8 advances i by at least one byte, on invalid
    // input too.
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        bool valid = true;
        const char32_t c = decodeUtf8(s, i, valid);
        if (!valid) {
            out += "\\ufffd";
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            case 0x2028:
                out += "\\u2028";
                break;
            case 0x2029:
                out += "\\u2029";
                break;
            default:
                if (c < 0x20) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.append(s.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

std::string shortestDigits(double d, std::chars_format fmt) {
    // Large enough for any double in scientific form and, in fixed form, for the magnitudes
    // jsonNumber passes: zero, and 1e-6 up to below 1e21.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
    return std::string(buf, r.ptr);
}

namespace {

// nlohmann's signed, unsigned and floating kinds all read as "number".
const char* typeName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        default:
            return "number";
    }
}

// Takes `v` into `out` when it holds the JSON type that `out` stands for; gives the type's name
// for the error otherwise.
const char* take(const Json& v, std::string& out) {
    if (!v.is_string()) return "string";
    out = v.get<std::string>();
    return nullptr;
}

// No conversion takes place: 0, 1 and "true" are refused.
const char* take(const Json& v, bool& out) {
    if (!v.is_boolean()) return "bool";
    out = v.get<bool>();
    return nullptr;
}

// The parser stores non-negative whole numbers as unsigned, so -5 takes the first branch and 5 the
// second. 9223372036854775808 is one past the maximum and is refused, and so is 1.0, a floating
// value.
const char* take(const Json& v, std::int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return nullptr;
    }
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return nullptr;
    }
    return "int64";
}

}  // namespace

Error decodeTypeError(const Json& v, std::string_view into) {
    return makeError("json: cannot decode " + std::string(typeName(v)) + " into " +
                     std::string(into));
}

// The type of `out` selects the take() overload. Null has to be tested before that call, which
// would otherwise report it as a wrong type.
template <typename T>
Result<std::optional<T>> readMember(const Json& obj, std::string_view name) {
    const Json* m = member(obj, name);
    if (m == nullptr || m->is_null()) return std::optional<T>();
    T out{};
    if (const char* want = take(*m, out)) {
        return err(decodeTypeError(*m, "member \"" + std::string(name) + "\" of type " + want));
    }
    return std::optional<T>(std::move(out));
}

template <typename T>
T loadMember(const Json& obj, std::string_view name, T fallback) {
    auto got = readMember<T>(obj, name);
    // `got` is false after a type error, and `*got` is empty for an absent or null member; both
    // fall through to the fallback.
    if (got && *got) return std::move(**got);
    return fallback;
}

// The template bodies are in this source file, so other files can link only against the types
// instantiated here. A further type needs a take() overload and its own lines in this list.
template Result<std::optional<std::string>> readMember(const Json&, std::string_view);
template Result<std::optional<bool>> readMember(const Json&, std::string_view);
template Result<std::optional<std::int64_t>> readMember(const Json&, std::string_view);
template std::string loadMember(const Json&, std::string_view, std::string);
template bool loadMember(const Json&, std::string_view, bool);
template std::int64_t loadMember(const Json&, std::string_view, std::int64_t);

// The pointer leads into `obj` and holds only while that object lives and the member stays in
// place. If several names match without regard to case, the first in byte order wins: asked for
// "user", an object with "USER" and "User" gives "USER".
const Json* member(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(name));
    if (it != obj.end()) return &*it;
    const std::string want = asciiLower(name);
    for (auto m = obj.begin(); m != obj.end(); ++m) {
        if (asciiLower(m.key()) == want) return &m.value();
    }
    return nullptr;
}

}  // namespace tarn
