// The diagnostics report: a secret that the program knows, put anywhere in any source the report
// draws on, never appears in it; no value brings a control character other than the line feeds
// of its own layout; the report keeps its bound.
//
// Input: one byte giving the secret's length (1 to 64), the secret, then the sources' texts
// separated by NUL bytes. The secret is put into the middle of each text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t n = 1 + data[0] % 64;
    if (size < 1 + n) return 0;
    const std::string secret(reinterpret_cast<const char*>(data) + 1, n);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);

    std::vector<std::string> texts;
    while (texts.size() < 16) {
        const std::size_t nul = rest.find('\0');
        std::string piece(rest.substr(0, nul));
        piece.insert(piece.size() / 2, secret);
        texts.push_back(std::move(piece));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    std::size_t next = 0;
    const auto take = [&] { return texts[next++ % texts.size()]; };

    tarn::report::Inputs in;
    in.source = "fuzz";
    in.system = take();
    in.openvpn.version = take();
    in.openvpn.error = take();
    in.cfg = {take(), tarn::firewall::Pin(take()), take(), take(), take()};
    in.settingsError = take();
    in.preset.error = take();
    in.proxy = tarn::firewall::ProxyChoice{take(), false, {}};
    in.noProxy = take();
    in.check.emplace();
    in.check->server = take();
    in.check->error = take();
    in.check->fingerprint = tarn::firewall::Pin(take());
    tarn::tunnel::Diagnostics d;
    d.status.Detail = take();
    d.status.LastError = take();
    d.status.Gateway = take();
    d.changes.push_back({{}, tarn::tunnel::State::Error, take(), tarn::tunnel::Event::Fail});
    for (int i = 0; i < 4; ++i) d.log.push_back(take());
    d.profile = take() + "\n" + take();
    in.tunnel = d;
    in.secrets.add(secret);

    const std::string text = tarn::report::render(in);
    FUZZ_CHECK(text.find(secret) == std::string::npos);
    FUZZ_CHECK(text.size() < tarn::report::kMaxReport);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(c == '\n' || (u >= 0x20 && u != 0x7f));
    }
    return 0;
}
