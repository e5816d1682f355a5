#include "cli/console.h"

#include <cstdio>
#include <optional>

#include "base/quote.h"
#include "platform/platform.h"

namespace tarn::cli {

std::string LineReader::readLine() {
    std::string line;
    if (!std::getline(in_, line)) return line;
    if (!in_.eof()) line.push_back('\n');
    return line;
}

void out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string prompt(LineReader& reader, const std::string& text) {
    out(text);
    return trimSpace(reader.readLine());
}

std::string readSecret(LineReader& reader, const std::string& text) {
    // Echo goes off before the prompt shows: a password typed as soon as the prompt appears (or
    // typed ahead) is never echoed.
    std::optional<platform::EchoGuard> noEcho;
    if (platform::stdinIsTerminal()) noEcho.emplace();
    out(text);
    const std::string line = reader.readLine();
    noEcho.reset();
    out("\n");
    return trimSpace(line);
}

}  // namespace tarn::cli
