#include "ui/handoff.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "base/secret.h"

namespace tarn::ui {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// The challenge's random bytes.
constexpr std::size_t kChallengeBytes = 32;
// An answer longer than this, head and body together, is no instance's answer to a ping.
constexpr std::size_t kMaxAnswer = 16 * 1024;

// The body of the answer to `req` from 127.0.0.1:port when it is an HTTP/1.1 200 within
// kMaxAnswer bytes, or empty. Connecting, asking and reading the answer together end within
// `timeout`: whoever listens there may be anything, and it is not waited for.
template <typename Body>
std::string exchange(int port, bhttp::request<Body>& req, std::chrono::milliseconds timeout) {
    asio::io_context ioc{1};
    beast::tcp_stream stream(ioc);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(bhttp::field::connection, "close");
    req.prepare_payload();
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxAnswer);
    bool answered = false;

    // Beast's timeout covers every asynchronous step that follows until it is set again, so one
    // expiry bounds the whole exchange; when it passes, the socket closes and the pending step
    // ends with an error.
    stream.expires_after(timeout);
    const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(),
                                     static_cast<unsigned short>(port));
    stream.async_connect(to, [&](beast::error_code ec) {
        if (ec) return;
        bhttp::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            bhttp::async_read_header(
                stream, buf, parser, [&](beast::error_code ec, std::size_t head) {
                    if (ec) return;
                    // The parser weighs a declared length against its limit as the head ends,
                    // so that one is weighed here; a body of chunks or one that runs to the
                    // end is held to what is left.
                    const std::size_t room = kMaxAnswer - head;
                    if (parser.content_length().value_or(0) > room) return;
                    parser.body_limit(room);
                    bhttp::async_read(stream, buf, parser,
                                      [&](beast::error_code ec, std::size_t) { answered = !ec; });
                });
        });
    });
    ioc.run();
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);

    const auto& res = parser.get();
    if (!answered || res.version() != 11 || res.result() != bhttp::status::ok) return {};
    return res.body();
}

std::string pingAnswer(int port, const std::string& challenge, std::chrono::milliseconds timeout) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/ping", 11};
    req.set("X-Challenge", challenge);
    return exchange(port, req, timeout);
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

bool instanceProves(int port, const std::string& token, std::chrono::milliseconds timeout,
                    bool* limited) {
    const auto challenge = randHex(kChallengeBytes);
    if (!challenge || token.empty()) return false;
    const Json answer = parseJson(pingAnswer(port, *challenge, timeout));
    const Json* proof = answer.is_object() ? member(answer, "proof") : nullptr;
    if (proof == nullptr || !proof->is_string()) return false;
    const std::string expected = pingProof(token, *challenge);
    if (expected.empty() || !constantTimeEqual(proof->get<std::string>(), expected)) return false;
    if (limited != nullptr) *limited = loadMember<bool>(answer, "limited", false);
    return true;
}

bool instanceQuits(int port, const std::string& token, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/quit", 11};
    req.set("X-Token", token);
    req.set(bhttp::field::content_type, "application/json");
    req.body() = "{}";
    if (exchange(port, req, timeout).empty()) return false;
    // It answers before it ends; gone is when nothing proves the token there any more.
    while (std::chrono::steady_clock::now() < until) {
        if (!instanceProves(port, token, std::chrono::milliseconds(500))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace tarn::ui
