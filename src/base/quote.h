#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The "%q" message form (named apart from std::quoted, which argument lookup would pick): the text
// in double quotes, with backslash escapes for double quotes, backslashes, control characters,
// invalid UTF-8 bytes and the Unicode characters that are not printable. Written by hand because no
// library reproduces this quoting rule exactly.
std::string quoteText(std::string_view s);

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
