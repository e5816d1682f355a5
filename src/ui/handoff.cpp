#include "ui/handoff.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/json.h"
#include "base/random.h"
#include "platform/platform.h"

namespace tarn::ui {

namespace {

// The challenge's random bytes.
constexpr std::size_t kChallengeBytes = 32;
// An answer longer than this is no instance's answer to a ping.
constexpr std::size_t kMaxAnswer = 16 * 1024;

// The body of an HTTP/1.1 answer with status 200 read to its end, or empty.
std::string okBody(const std::string& raw) {
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos || !raw.starts_with("HTTP/1.1 200 ")) return {};
    return raw.substr(headEnd + 4);
}

}  // namespace

std::string pingProof(std::string_view token, std::string_view challenge) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
             reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac,
             &len) == nullptr) {
        return {};
    }
    return hexLower(mac, len);
}

bool validChallenge(std::string_view challenge) {
    if (challenge.size() < 32 || challenge.size() > 128) return false;
    for (char c : challenge) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool instanceProves(int port, const std::string& token, std::chrono::milliseconds timeout) {
    const auto challenge = randHex(kChallengeBytes);
    if (!challenge || token.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto sock = platform::tcpConnect("127.0.0.1", port, timeout);
    if (!sock) return false;
    const std::string request =
        "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nX-Challenge: " + *challenge + "\r\nConnection: close\r\n\r\n";
    if (!platform::socketWrite(**sock, request)) return false;
    std::string raw;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto ready = platform::socketReadable(**sock, left);
        if (!ready || !*ready) break;
        const auto n = platform::socketRead(**sock, buf, sizeof buf);
        if (!n || *n == 0) break;
        raw.append(buf, *n);
        if (raw.size() > kMaxAnswer) break;
    }
    platform::socketShutdown(**sock);
    const Json answer = parseJson(okBody(raw));
    const Json* proof = answer.is_object() ? member(answer, "proof") : nullptr;
    if (proof == nullptr || !proof->is_string()) return false;
    const std::string given = proof->get<std::string>();
    const std::string expected = pingProof(token, *challenge);
    return !expected.empty() && given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tarn::ui
