#pragma once
// The whole site of the browser interface as plain functions: the Host check, the security
// headers, the token and content checks, the fifteen API routes and the built-in files. The
// HTTP server (http.h) only carries requests in and answers out, so all of this can be driven
// directly as well as over real HTTP.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "ui/server.h"

namespace tarn::ui {

// What a handler sees of a request.
struct Request {
    std::string method;
    std::string path;         // without the query
    std::string host;         // the Host header; empty when absent
    std::string token;        // the X-Token header; empty when absent
    std::string contentType;  // the Content-Type header; empty when absent
    std::string body;
    std::string challenge;  // the X-Challenge header of a starter's ping; empty when absent
};

// What a handler answers.
struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order set
    std::string body;

    void set(std::string name, std::string value);
    // The value of a header, or empty; names compared exactly.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
};

using Handler = std::function<void(const Request&, Answer&)>;

// How the HTTP side carries a request, decided from its head before a handler runs.
struct Treatment {
    // Answered without waiting on anything: the state (from memory, and one small entry of the
    // user's own that tells whether the session starts this program), the log, the ping, the
    // page's files and every refusal. The HTTP side runs these on its I/O thread, and the others
    // on a thread of their own, since a disconnect waits for OpenVPN and a login for the
    // firewall.
    bool atOnce = false;
    // The request carries the session's token to this server: the HTTP side keeps its
    // connection when it must close some.
    bool authorized = false;
};
using Triage = std::function<Treatment(const Request&)>;

// The request handler for the whole site of the server listening on 127.0.0.1:port. Each API
// route answers one method (GET routes HEAD as well) and needs the token; one that needs a body
// needs it as JSON. A route asked with another method is answered 405 with the methods it
// answers in Allow, as is a file of the page asked with anything but GET or HEAD.
Handler routes(uiServer& s, int port);

// How the HTTP side carries each request to routes(s, port).
Triage triage(uiServer& s, int port);

// The longest request body that the site takes, 65,536 bytes: the HTTP side refuses a longer one
// while reading it, and decodeBody looks no further into a body handed to it directly.
constexpr std::size_t kBodyLimit = 64 * 1024;

// The request body's first JSON value, when it is an object within kBodyLimit bytes, as its
// members that hold strings; empty otherwise.
std::map<std::string, std::string> decodeBody(const Request& r);

// A JSON answer: content type, no-store, the value and a newline.
void writeJSON(Answer& w, int status, const JsonOut& v);

// An error answer: 401 when the firewall reply that the error carries or wraps (findApiError)
// is a 401, else 400.
void fail(Answer& w, const Error& e);

}  // namespace tarn::ui
