// Telling the started OpenVPN from another program at the far end of a management connection.

#include "tunnel/peer.h"

#include <algorithm>

namespace tarn::tunnel {

namespace {

constexpr auto kPeerCheckPause = std::chrono::milliseconds(20);

}  // namespace

// Any local program can call the port this process listens on; it must not receive the
// management password or the user's credentials. The socket that made this very connection has
// to be the started process's.
PeerFound identifyPeer(platform::Socket& sock, const platform::Child& child, const Deadline& limit,
                       Latch& exited) {
    for (;;) {
        const auto holder = platform::peerHolder(sock, child);
        if (!holder) return {Peer::Foreign, holder.error()};
        if (*holder == platform::PeerHolder::Process) return {Peer::Ours, std::nullopt};
        if (*holder == platform::PeerHolder::Other) return {Peer::Foreign, std::nullopt};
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
