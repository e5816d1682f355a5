#pragma once
// Reading answers from the console: visible prompts and the password prompt.

#include <istream>
#include <string>

namespace tarn::cli {

// The one buffered reader on standard input through which every answer is read, so that piped
// answers are never lost between prompts.
class LineReader {
  public:
    explicit LineReader(std::istream& in) : in_(in) {}
    // Reads up to and including the next line break, or what is left at the end of the input.
    std::string readLine();

  private:
    std::istream& in_;
};

// Writes `text` without a line break, reads one line and gives it without surrounding white
// space; at the end of the input whatever was read, possibly nothing.
std::string prompt(LineReader& reader, const std::string& text);

// Like prompt, with echo off while standard input is a terminal; writes a line break after the
// answer since the user's own one was not echoed.
std::string readSecret(LineReader& reader, const std::string& text);

// Writes to standard output at once; write errors are ignored.
void out(const std::string& text);

}  // namespace tarn::cli
