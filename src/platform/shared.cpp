#include "platform/shared.h"

namespace tarn::platform {

Error callError(std::string_view call, std::string_view subject, std::string_view text) {
    std::string msg(call);
    if (!subject.empty()) {
        msg += ' ';
        msg += subject;
    }
    msg += ": ";
    msg += text;
    return makeError(std::move(msg));
}

Error notRegularFile(const std::string& path) {
    return makeError(path + " não é um arquivo comum; não foi lido");
}

Error fileTooLarge(const std::string& path, std::size_t limit) {
    return makeError(path + " tem mais de " + std::to_string(limit) + " bytes; não foi lido");
}

std::string markText(long pid, std::string_view start) {
    return std::to_string(pid) + "-" + std::string(start);
}

std::optional<std::uint32_t> markPid(std::string_view mark) {
    const std::size_t dash = mark.find('-');
    // Ten digits are enough for the largest 32-bit id, 4294967295, and the cap keeps the sum below
    // from overflowing.
    if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
    unsigned long long pid = 0;
    for (char c : mark.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<unsigned>(c - '0');
    }
    // Ten digits can still exceed 32 bits: "4294967296-5" passes the length check and is refused
    // here, before the cast could wrap it to 0.
    if (pid == 0 || pid > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

std::string dialTarget(const std::string& host, int port) {
    return "dial tcp " + host + ":" + std::to_string(port);
}

Error notIPv4(const std::string& host) {
    return makeError("dial tcp " + host + ": endereço IPv4 inválido");
}

std::string presetAside(const std::string& dir, const std::string& unique) {
    return dir + " (antes da instalação " + unique + ")";
}

std::string presetMovedAside(const std::string& dir, const std::string& aside) {
    return "o que havia em " + dir + " foi movido para " + aside;
}

Error presetPlaceRefused(const std::string& dir, bool link) {
    return makeError(dir + (link ? " é um link, não uma pasta" : " não é uma pasta"));
}

Error presetFolderRaced(const std::string& dir) {
    return makeError("outro programa criou " + dir + " ao mesmo tempo");
}

}  // namespace tarn::platform
