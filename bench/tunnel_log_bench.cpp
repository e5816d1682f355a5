// The connection log under a flood of OpenVPN output: appending through the Tunnel (lock,
// clock, stamp, ring) once the log is full, and copying it as the front ends do.

#include <benchmark/benchmark.h>

#include <string>

#include "tunnel/logring.h"
#include "tunnel/tunnel.h"
#include "tunnel_access.h"

namespace {

const std::string kLine =
    "2024-03-09 14:03:27 TCP/UDP: Preserving recently used remote address: "
    "[AF_INET]198.51.100.7:443";

void BM_TunnelLogAppend(benchmark::State& state) {
    tarn::tunnel::Tunnel t;
    for (int i = 0; i < 400; ++i) tarn::tunnel::TunnelTestAccess::log(t, kLine);
    for (auto _ : state) tarn::tunnel::TunnelTestAccess::log(t, kLine);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunnelLogAppend);

void BM_TunnelLogAppendFromThreads(benchmark::State& state) {
    static tarn::tunnel::Tunnel t;
    for (auto _ : state) tarn::tunnel::TunnelTestAccess::log(t, kLine);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunnelLogAppendFromThreads)->Threads(2);

void BM_LogRingAppend(benchmark::State& state) {
    tarn::tunnel::LogRing ring;
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) ring.append(kLine, now);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRingAppend);

void BM_TunnelLogsCopy(benchmark::State& state) {
    tarn::tunnel::Tunnel t;
    for (int i = 0; i < 400; ++i) tarn::tunnel::TunnelTestAccess::log(t, kLine);
    for (auto _ : state) benchmark::DoNotOptimize(t.Logs());
}
BENCHMARK(BM_TunnelLogsCopy);

}  // namespace
