#pragma once
// JSON helpers on top of nlohmann::json for the program's exact file and wire forms.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarn {

using Json = nlohmann::json;

// Parses without throwing; a text that is not valid JSON gives a discarded value. Invalid UTF-8
// and unpaired surrogate escapes read as U+FFFD.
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
