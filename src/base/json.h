#pragma once
// JSON helpers on top of nlohmann::json for the program's exact file and wire forms.

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

using Json = nlohmann::json;
// A value to write whose object members keep the order they were inserted in, for the forms
// whose bytes are fixed (status record, settings file, API answers).
using JsonOut = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted in a JSON text read from outside. The
// program's own documents nest three levels at most; a deeper text is treated as malformed, so
// that no reader or walker of the value recurses without a bound.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses exactly one JSON value. Invalid UTF-8 and unpaired surrogate escapes read as U+FFFD; a
// text nested deeper than kMaxJsonDepth is malformed. The error carries the reader's message,
// which names positions and token kinds but never repeats the text's own bytes.
Result<Json> readJson(std::string_view text);

// readJson without the message: a text that is not valid JSON gives a discarded value.
Json parseJson(std::string_view text);

// The first JSON value at the start of the text, read as readJson reads a whole text; whatever
// follows that value is not looked at.
Result<Json> readFirstJson(std::string_view text);

// A JSON string literal in the program's output form: quotes, backslashes and control
// characters escaped, <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped,
// other non-ASCII written as UTF-8, invalid UTF-8 bytes as \ufffd. nlohmann's dump() escapes
// differently, so the string form is written here.
std::string jsonString(std::string_view s);

// Compact JSON text without a trailing newline: no blanks, object members in the value's own
// order (insertion order for JsonOut, ascending byte order of names for Json), every string
// written by jsonString, numbers in plain decimal with exponent form only below 1e-6 and from
// 1e21 in magnitude, non-finite numbers as null.
std::string jsonText(const JsonOut& v);
std::string jsonText(const Json& v);

// The same value laid out one member or element a line, indented by two blanks a level, with
// ": " between a name and its value; empty objects and arrays stay "{}" and "[]".
std::string jsonTextIndented(const JsonOut& v);

// The shortest digits that read back as `d`, in the given form (std::to_chars without a
// precision).
std::string shortestDigits(double d, std::chars_format fmt);

// The member of an object whose name equals `name` exactly or, failing that, without regard
// to ASCII letter case; null when absent or when `obj` is not an object.
const Json* member(const Json& obj, std::string_view name);

// The one way a record takes a member of a JSON object: found as member() finds it, and read as
// a std::string (a JSON string), a bool (true or false) or a std::int64_t (a whole number that
// fits in it), the three types that json.cpp provides.
//
// The strict form: nothing when the member is absent or null; an error naming the member when it
// holds another JSON type, "json: cannot decode number into member "user" of type string".
template <typename T>
Result<std::optional<T>> readMember(const Json& obj, std::string_view name);

// The lenient form: the member's value, or `fallback` when it is absent, null or of another type.
template <typename T>
T loadMember(const Json& obj, std::string_view name, T fallback = T());

// The error of a JSON value of the wrong type for what it was to fill, described by `into`:
// "json: cannot decode <type> into <into>", the type being null, bool, string, number, array or
// object.
Error decodeTypeError(const Json& v, std::string_view into);

}  // namespace tarn
