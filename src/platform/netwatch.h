#pragma once
// What the machine's network does under a tunnel: notices of changed addresses, links and
// routes, the local address that a destination is reached from, and time spent asleep.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace tarn::platform {

// A watch over the machine's addresses, links and routes. Linux: an rtnetlink socket in the
// groups of links, IPv4 and IPv6 addresses and routes. Windows: the IP Helper's notices of
// changed interfaces, unicast addresses and routes.
struct NetworkNotices;
Result<std::shared_ptr<NetworkNotices>> watchNetwork();

// Waits until a notice arrives (true; the notices that came with it are taken as well) or until
// `timeout` passes or the watch is closed (false).
bool awaitNetworkNotice(NetworkNotices& n, std::chrono::milliseconds timeout);

// Ends the watch: a waiter returns at once, and every later wait too.
void closeNetworkNotices(NetworkNotices& n);

// The local address that this machine would send from to reach the IPv4 or IPv6 address
// `address` (a UDP socket connected to it, which sends nothing); empty when no route leads
// there or `address` is not an address.
std::string sourceAddressFor(const std::string& address);

// How long the machine has been asleep (suspended or hibernated) since it started. Linux:
// CLOCK_BOOTTIME less CLOCK_MONOTONIC. Windows: the interrupt time less the unbiased interrupt
// time, which stops while the machine sleeps.
std::chrono::milliseconds timeAsleep();

}  // namespace tarn::platform
