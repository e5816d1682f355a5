// The JSON readers of outside input: the shared reader with its nesting bound, the firewall's
// replies and records, and the settings file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "check.h"
#include "firewall/api.h"
#include "firewall/wire.h"
#include "settings/config.h"

namespace {

// The depth of a value, walked without recursion so that the check itself has no bound to keep.
std::size_t depthOf(const tarn::Json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const tarn::Json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        const auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& e : *v) todo.emplace_back(&e, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    auto v = tarn::readJson(in);
    FUZZ_CHECK(v.has_value() == !tarn::parseJson(in).is_discarded());
    if (!v) {
        // The reader's message never repeats the text's bytes: none of its control characters.
        for (char c : v.error().msg) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    } else {
        FUZZ_CHECK(depthOf(*v) <= tarn::kMaxJsonDepth);
        (void)tarn::firewall::detailText(*v);
    }

    // Reading only the first value gives the whole text's value where the text is one value,
    // and keeps the same depth bound whatever follows.
    auto first = tarn::readFirstJson(in);
    if (v) FUZZ_CHECK(first.has_value() && *first == *v);
    if (first) FUZZ_CHECK(depthOf(*first) <= tarn::kMaxJsonDepth);

    auto reply = tarn::firewall::parseReply(in);
    if (reply) {
        // What the writer makes reads back, and from then on writing and reading agree (the
        // first round may still turn -0.0 into 0).
        auto once = tarn::readJson(tarn::jsonText(*reply));
        FUZZ_CHECK(once.has_value());
        const std::string written = tarn::jsonText(*once);
        auto twice = tarn::readJson(written);
        FUZZ_CHECK(twice.has_value() && tarn::jsonText(*twice) == written);
        tarn::firewall::Me me;
        if (tarn::firewall::decodeReply(*reply, me)) {
            tarn::firewall::Me back;
            FUZZ_CHECK(tarn::firewall::decodeReply(tarn::firewall::toJson(me), back));
            FUZZ_CHECK(back == me);
        }
    }

    const tarn::settings::Config cfg = tarn::settings::decodeConfig(in);
    FUZZ_CHECK(tarn::settings::decodeConfig(tarn::settings::encodeConfig(cfg)) == cfg);
    return 0;
}
