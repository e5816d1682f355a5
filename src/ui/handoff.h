#pragma once
// The hand-off to a running instance. The port in ui.json may belong to another program by now
// (the instance crashed and someone else listens there), so a second start proves the instance
// before the token goes anywhere: it sends a fresh random challenge, and only the holder of the
// token can answer with its HMAC.

#include <chrono>
#include <string>
#include <string_view>

namespace tarn::ui {

// HMAC-SHA256 of `challenge` under `token`, in lower-case hexadecimal.
std::string pingProof(std::string_view token, std::string_view challenge);

// A challenge as the starter sends it: 32 to 128 lower-case hexadecimal digits.
bool validChallenge(std::string_view challenge);

// Whether the instance listening on 127.0.0.1:port proves, within `timeout`, that it holds
// `token`. The token itself is never sent.
bool instanceProves(int port, const std::string& token, std::chrono::milliseconds timeout);

}  // namespace tarn::ui
