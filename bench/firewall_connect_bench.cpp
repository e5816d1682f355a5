// The console's three requests to the firewall (login, account query, profile) on loopback: with
// the client keeping its connection between them, and against a firewall that ends every
// connection after one reply, so that each request pays for its own TLS handshake. The counter
// "handshakes" is the TLS connections opened per run of the three requests.

#include <benchmark/benchmark.h>

#include <string>

#include "certs.h"
#include "firewall/api.h"
#include "server.h"

namespace {

using tarn::devfirewall::Config;
using tarn::devfirewall::DevFirewall;

void consoleRequests(benchmark::State& state, bool closeConnections) {
    Config config;
    config.accounts = {{"ana", "pw", ""}};
    config.gateways = {{"Main", "203.0.113.10", 443, "client\nremote 203.0.113.10 443\n"}};
    config.misbehave.closeConnections = closeConnections;
    auto id = tarn::devfirewall::selfSigned({});
    if (!id) {
        state.SkipWithError(id.error().msg.c_str());
        return;
    }
    DevFirewall fw(config, std::move(*id));
    if (auto port = fw.start(); !port) {
        state.SkipWithError(port.error().msg.c_str());
        return;
    }
    const tarn::firewall::Pin pin(fw.fingerprint());
    const int before = fw.handshakes();
    for (auto _ : state) {
        auto api = tarn::firewall::NewAPI(fw.address(), pin);
        tarn::firewall::Me me;
        auto login = api->Login("ana", "pw", "");
        auto query = api->doRequest("GET", "/api/vpn/me", nullptr, me);
        auto profile = api->Profile("Main");
        if (!login || !query || !profile) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.counters["handshakes"] =
        static_cast<double>(fw.handshakes() - before) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(consoleRequests, kept_connection, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(consoleRequests, connection_per_request, true)->Unit(benchmark::kMillisecond);

}  // namespace
