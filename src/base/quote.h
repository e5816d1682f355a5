#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The "%q" message form (named apart from std::quoted, which argument lookup would pick): the text
// in double quotes, with backslash escapes for double quotes, backslashes, control characters,
// invalid UTF-8 bytes and the Unicode characters that are not printable. Written by hand because no
// library reproduces this quoting rule exactly.
std::string quoteText(std::string_view s);

// Text from outside, made safe to write to a terminal: C0 and C1 control characters and DEL
// become \xNN (\u0080 to \u009f for C1), bytes that are not UTF-8 become \xNN; everything else
// stays as it is. Line breaks and carriage returns are controls too, so an escape sequence or a
// forged line in the text is shown instead of acted upon.
std::string terminalSafe(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and advances i; an invalid
// sequence yields U+FFFD and advances by one byte. `valid` tells which case it was.
char32_t decodeUtf8(std::string_view s, std::size_t& i, bool& valid);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);

// Removes Unicode white space at both ends (the White_Space property).
std::string trimSpace(std::string_view s);

// ASCII lower-casing, which is all the program's comparisons need.
std::string asciiLower(std::string_view s);

}  // namespace tarn
