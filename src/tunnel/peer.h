#pragma once
// Who holds the far end of a management connection: the started OpenVPN, nobody any more, or
// another local program that must not receive the management password or the credentials.

#include <chrono>
#include <optional>

#include "base/deadline.h"
#include "base/error.h"
#include "base/latch.h"
#include "platform/platform.h"

namespace tarn::tunnel {

// How long a caller has to be identified and to greet; the system may not tell its owner at once.
inline constexpr auto kGreetingTimeout = std::chrono::seconds(10);

// Who turned out to hold the far end of a management connection.
enum class Peer {
    Ours,     // the started process, which has greeted
    Lost,     // nobody any more: the connection ended before anything was sent
    Foreign,  // another program's socket made the connection, or its owner could not be looked at
    Silent,   // nobody could be identified, or nobody greeted, in time
};

struct PeerFound {
    Peer peer;
    std::optional<Error> cause;  // the failure that kept the far end from being looked at
};

// Who holds the far end of `sock` against the started `child`, looking again until `limit`
// while the system cannot tell yet.
PeerFound identifyPeer(platform::Socket& sock, const platform::Child& child, const Deadline& limit,
                       Latch& exited);

// Waits for the process's first words on the connection until `limit`, and at least a second.
PeerFound awaitGreeting(platform::Socket& sock, const Deadline& limit);

}  // namespace tarn::tunnel
