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
// `token`. The token itself is never sent. `limited`, when given, is set to whether the proven
// instance says that it cannot connect without elevation.
bool instanceProves(int port, const std::string& token, std::chrono::milliseconds timeout,
                    bool* limited = nullptr);

// Asks the instance on 127.0.0.1:port, which proved that it holds `token`, to quit, and waits
// within `timeout` until it no longer answers. True when it is gone.
bool instanceQuits(int port, const std::string& token, std::chrono::milliseconds timeout);

}  // namespace tarn::ui
