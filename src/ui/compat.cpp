/*
 * Turns an ordered JSON value into compact text by recursive descent, with strings and object keys
 * escaped by jsonString, and separately keeps a stored pin tied to its server address.
 */
#include "ui/compat.h"

#include "base/json.h"

namespace tarn {

namespace {

// Appends to `out`, so nested values share one buffer: {"a":[1,2]} recurses twice before its
// closing brace.
void write(const JsonOut& v, std::string& out) {
    switch (v.type()) {
        case JsonOut::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, m] : v.items()) {
                if (!first) out += ',';
                first = false;
                out += jsonString(k);
                out += ':';
                write(m, out);
            }
            out += '}';
            break;
        }
        case JsonOut::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& m : v) {
                if (!first) out += ',';
                first = false;
                write(m, out);
            }
            out += ']';
            break;
        }
        case JsonOut::value_t::string:
            out += jsonString(v.get_ref<const std::string&>());
            break;
        // Numbers, booleans and null hold no text to escape.
        default:
            out += v.dump();
    }
}

}  // namespace

std::string writeJson(const JsonOut& v) {
    std::string out;
    write(v, out);
    return out;
}

}  // namespace tarn

namespace tarn::settings {

void setServer(Config& cfg, const std::string& server) {
    // Compared before the assignment, which would otherwise hide the change and keep the old
    // address's pin.
    if (server != cfg.Server) cfg.Pin.clear();
    cfg.Server = server;
}

}  // namespace tarn::settings
