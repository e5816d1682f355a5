// The diagnostics report without the live check: a typical day (a full log of ordinary OpenVPN
// lines, a profile, a few state changes, the secrets a session holds) and the fullest sources
// there can be (400 log lines of 64 KiB, a 4 MiB profile, settings fields of 1 MiB). Each
// benchmark reports the report's size.

#include <benchmark/benchmark.h>

#include <string>

#include "report/report.h"

namespace {

using tarn::report::Inputs;

Inputs typical() {
    Inputs in;
    in.source = "bench";
    in.system = "Debian GNU/Linux 12 (bookworm); Linux 6.1.0 x86_64";
    in.openvpn.path = "/usr/sbin/openvpn";
    in.openvpn.version = "OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4]";
    in.cfg = {"https://fw.example:4443", tarn::firewall::Pin(std::string(64, 'a')), "alice",
              "Matriz", "pt"};
    tarn::tunnel::Diagnostics d;
    d.status.State = tarn::tunnel::State::Connected;
    d.status.Gateway = "Matriz";
    for (int i = 0; i < 400; ++i) {
        d.log.push_back(
            "14:03:27 TCP/UDP: Preserving recently used remote address: "
            "[AF_INET]198.51.100.7:443 sid=1a2b3c4d 5e6f7a8b");
    }
    d.profile =
        "client\ndev tun\nremote vpn.example.com 1194\n<ca>\n-----BEGIN CERTIFICATE-----\n" +
        std::string(1800, 'C') + "\n-----END CERTIFICATE-----\n</ca>\n<key>\n" +
        std::string(1700, 'K') + "\n</key>\ncipher AES-256-GCM\n";
    for (int i = 0; i < 12; ++i) {
        d.changes.push_back(
            {{}, tarn::tunnel::State::Connecting, "wait", tarn::tunnel::Event::ReportOther});
    }
    in.tunnel = d;
    in.secrets.add("S3cr3t-Pa55w0rd!");
    in.secrets.add("482915");
    in.secrets.add("tok-9f8e7d6c5b4a3921");
    in.secrets.add("ui-0a1b2c3d4e5f60718293");
    return in;
}

Inputs fullest() {
    Inputs in = typical();
    const std::string big(1 << 20, 'v');
    in.cfg = {big, tarn::firewall::Pin(big), big, big, big};
    in.settingsError = in.openvpn.error = in.preset.error = big;
    in.tunnel->status.Detail = in.tunnel->status.LastError = big;
    in.tunnel->log.assign(400, std::string(64 * 1024, 'l'));
    in.tunnel->profile = std::string(4 << 20, 'p');
    in.tunnel->changes.assign(48, {{}, tarn::tunnel::State::Error, big, tarn::tunnel::Event::Fail});
    return in;
}

void run(benchmark::State& state, const Inputs& in) {
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = tarn::report::render(in);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_ReportTypical(benchmark::State& state) {
    run(state, typical());
}
BENCHMARK(BM_ReportTypical)->Unit(benchmark::kMillisecond);

void BM_ReportFullest(benchmark::State& state) {
    run(state, fullest());
}
BENCHMARK(BM_ReportFullest)->Unit(benchmark::kMillisecond);

}  // namespace
