#pragma once
// Many connections in a row through one Tunnel, and the resources of this process before and
// after: shared by the soak test and the soak benchmark.

#include <string>

#include "tunnel/tunnel.h"
#include "tunnel_support.h"

namespace tarn::test {

// What this process holds at one moment (Linux, from /proc).
struct Resources {
    long fds = 0;
    long threads = 0;
    long rssKiB = 0;
    long children = 0;  // processes whose parent is this one, zombies included
    long zombies = 0;
    long tempFolders = 0;  // connection folders ("tarnlink-…") in the temporary folder

    bool operator==(const Resources&) const = default;
};

Resources measure(const std::string& tempDir);

// measure, once the figures hold still: the tasks of the last connection end a moment after
// Disconnect or the process waiter has returned, and release their thread and pipe then.
Resources measureSettled(const std::string& tempDir);

// One line per figure: name, the two values and the difference.
std::string compare(const Resources& before, const Resources& after);

// Whether `after` holds no more than `before`: the same counts, and resident memory within
// `slackKiB`.
bool noLeak(const Resources& before, const Resources& after, long slackKiB);

// One connection through the fake OpenVPN that ends the way cycle `i` picks: by Disconnect, by
// the child's own exit (with status 0 or 1), by an authentication failure, or by a dropped
// management connection (with the child ending by itself or left running). Empty when it
// ended as expected, with its folder removed and its child reaped; otherwise what went wrong.
std::string fakeCycle(tunnel::Tunnel& t, FakeOpenVPN& fake, int i);

// One connection through a real OpenVPN to `profile`, up and then Disconnect; empty when it
// went as expected.
std::string realCycle(tunnel::Tunnel& t, const std::string& profile, const std::string& user,
                      const std::string& pass);

}  // namespace tarn::test
