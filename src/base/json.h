#pragma once
// JSON helpers on top of nlohmann::json for the program's exact file and wire forms.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

using Json = nlohmann::json;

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

// A JSON string literal in the program's output form: quotes, backslashes and control
// characters escaped, <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped,
// other non-ASCII written as UTF-8, invalid UTF-8 bytes as \ufffd. nlohmann's dump() escapes
// differently, so the string form is written here.
std::string jsonString(std::string_view s);

// The member of an object whose name equals `name` exactly or, failing that, without regard
// to ASCII letter case; null when absent or when `obj` is not an object.
const Json* member(const Json& obj, std::string_view name);

}  // namespace tarn
