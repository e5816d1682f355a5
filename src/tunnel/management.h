#pragma once
// OpenVPN's management connection and the quoting of what travels on it.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace tarn::tunnel {

// The management connection. Each write goes out whole: the socket serialises writes from
// different threads, so two command lines never interleave on the wire.
struct MgmtConn {
    std::shared_ptr<platform::Socket> sock;

    Result<void> writeAll(std::string_view data);
};

// The static-challenge response: "SCRV1:" + Base64(pass) + ":" + Base64(code).
std::string scrv1(std::string_view pass, std::string_view code);

// The value between double quotes, backslashes doubled first, then double quotes escaped.
std::string mgmtQuote(std::string_view s);

}  // namespace tarn::tunnel
