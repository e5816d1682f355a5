#pragma once
// The wire forms of the firewall's API: path-segment escaping, the compact JSON that requests
// carry, the text form of an error's "detail", and the checks of replies.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tarn::firewall {

// Percent-encodes one path segment: letters, digits and - . _ ~ $ & + : = @ stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string escapePathSegment(std::string_view s);

// The default text form of a JSON value: texts unquoted, numbers as the shortest decimal that
// reads back to the same double (exponent form below 1e-4 and from 1e+06), arrays as
// "[a b]", objects as "map[k:v ...]" in key order, null inside a container as "<nil>".
std::string detailText(const Json& v);

// Parses a reply body as exactly one JSON value, as readJson does (invalid bytes as U+FFFD,
// a bounded nesting); the error carries the reader's message.
Result<Json> parseReply(std::string_view body);

// The reply must be an object (or null, which fills nothing); `what` names it in the error.
Result<void> expectObject(const Json& v, std::string_view what);

}  // namespace tarn::firewall
