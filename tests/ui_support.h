#pragma once
// Helpers of the browser interface's tests: raw HTTP requests to a loopback port, so that a
// request can carry any Host header or none, and a parsed answer.

#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarn::test {

struct HttpReply {
    int status = 0;                              // 0 when no answer came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string failure;  // why no answer came: the connection, the write, or the end

    bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
    std::string header(const std::string& lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct HttpCall {
    std::string method = "GET";
    std::string path = "/api/ping";
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, Host included
    std::string body;
    // A browser waits this long for the connection, through the system's repeated attempts.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(2);
};

inline std::string lowerAscii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One request on a fresh connection that the server closes after the answer.
inline HttpReply rawHttp(int port, const HttpCall& call) {
    HttpReply reply;
    auto sock = platform::tcpConnect("127.0.0.1", port, call.connectTimeout);
    if (!sock) {
        reply.failure = "connect: " + sock.error().message();
        return reply;
    }
    std::string text = call.method + " " + call.path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : call.headers) text += k + ": " + v + "\r\n";
    text += "Connection: close\r\nContent-Length: " + std::to_string(call.body.size()) + "\r\n\r\n";
    text += call.body;
    if (auto w = platform::socketWrite(**sock, text); !w) {
        reply.failure = "write: " + w.error().message();
        return reply;
    }
    std::string raw;
    char buf[4096];
    for (;;) {
        auto n = platform::socketRead(**sock, buf, sizeof buf);
        if (!n || *n == 0) break;
        raw.append(buf, *n);
    }
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos || raw.size() < 12) {
        reply.failure = "no answer: " + std::to_string(raw.size()) + " bytes before the end";
        return reply;
    }
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < headEnd) {
        const auto eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers[lowerAscii(line.substr(0, colon))] = value;
        pos = eol + 2;
    }
    reply.body = raw.substr(headEnd + 4);
    return reply;
}

// Sends `bytes` as they are on a fresh connection and gives what comes back until the server
// closes the connection or `deadline` passes.
inline std::string rawExchange(int port, const std::string& bytes,
                               std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    auto sock = platform::tcpConnect("127.0.0.1", port, std::chrono::seconds(2));
    if (!sock) return {};
    // A server that refuses a request early may close before all of it was sent.
    (void)platform::socketWrite(**sock, bytes);
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string raw;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto ready = platform::socketReadable(**sock, left);
        if (!ready || !*ready) break;
        const auto n = platform::socketRead(**sock, buf, sizeof buf);
        if (!n || *n == 0) break;
        raw.append(buf, *n);
    }
    return raw;
}

// The status code on an answer's first line; 0 when there is none.
inline int statusOf(const std::string& raw) {
    if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return 0;
    return std::stoi(raw.substr(9, 3));
}

// A guarded API request with the right Host and token.
inline HttpReply apiCall(int port, const std::string& token, const std::string& path,
                         const std::string& body = "", const std::string& method = "POST",
                         std::chrono::milliseconds connectTimeout = std::chrono::seconds(2)) {
    HttpCall c;
    c.connectTimeout = connectTimeout;
    c.method = method;
    c.path = path;
    c.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"X-Token", token}};
    if (method != "GET") c.headers.emplace_back("Content-Type", "application/json");
    c.body = body;
    return rawHttp(port, c);
}

}  // namespace tarn::test
