// Telling the started OpenVPN from another program at the far end of a management connection.

#include "tunnel/peer.h"

#include <algorithm>

namespace tarn::tunnel {

namespace {

constexpr auto kPeerCheckPause = std::chrono::milliseconds(20);
constexpr auto kClosedFarEndWait = std::chrono::milliseconds(200);

// The child closing its end between the look at the connection table and the look at its
// files reads as someone else's socket; its FIN follows at once on loopback. Nothing was sent
// yet, so a connection found at its end is as lost as one that ends later.
PeerFound notTheProcess(platform::Socket& sock, std::optional<Error> cause) {
    const auto r = platform::socketReadable(sock, kClosedFarEndWait);
    if (r && *r && platform::socketAtEnd(sock)) return {Peer::Lost, std::nullopt};
    return {Peer::Foreign, std::move(cause)};
}

}  // namespace

// Another local program could have taken the port between freePort and OpenVPN's own bind; it
// must not receive the management password or the user's credentials. The socket that accepted
// this very connection has to be the started process's. OpenVPN accepts and greets one
// management client at a time, at once; a local program that connected first and holds the
// interface leaves this connection unaccepted and unanswered in the queue, and the far end then
// stays unidentified.
PeerFound identifyPeer(platform::Socket& sock, const platform::Child& child, const Deadline& limit,
                       Latch& exited) {
    for (;;) {
        const auto holder = platform::peerHolder(sock, child);
        if (!holder) return notTheProcess(sock, holder.error());
        if (*holder == platform::PeerHolder::Process) return {Peer::Ours, std::nullopt};
        if (*holder == platform::PeerHolder::Other) return notTheProcess(sock, std::nullopt);
        // The far end closed before it could be identified: nothing was sent, and the
        // connection is as lost as one that ends later.
        if (platform::socketAtEnd(sock)) return {Peer::Lost, std::nullopt};
        if (limit.passed() || exited.waitFor(kPeerCheckPause)) {
            return {Peer::Silent, std::nullopt};
        }
    }
}

PeerFound awaitGreeting(platform::Socket& sock, const Deadline& limit) {
    const auto greeted =
        platform::socketReadable(sock, std::max(limit.left(), std::chrono::milliseconds(1000)));
    if (!greeted) return {Peer::Silent, greeted.error()};
    return {*greeted ? Peer::Ours : Peer::Silent, std::nullopt};
}

}  // namespace tarn::tunnel
