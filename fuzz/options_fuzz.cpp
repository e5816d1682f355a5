// The console command's option parser, with arguments cut from the input at NUL bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "cli/options.h"

namespace {

// The defaulted comparison takes in every field, so two parses of the same arguments can be
// compared whole.
struct Parsed {
    std::optional<int> status;
    std::string err, server, user, gateway;
    bool trust = false, verbose = false;
    std::vector<std::string> rest;

    bool operator==(const Parsed&) const = default;
};

// The flags hold pointers into p, so p has to stay in place until parse has returned.
Parsed parse(const std::vector<std::string>& args) {
    Parsed p;
    tarn::cli::FlagSet flags("connect");
    flags.text(&p.server, "s", "saved", "server");
    flags.text(&p.user, "u", "", "user");
    flags.text(&p.gateway, "g", "", "gateway");
    flags.boolean(&p.trust, "trust", false, "trust");
    flags.boolean(&p.verbose, "v", false, "verbose");
    p.status = flags.parse(args, p.err);
    p.rest = flags.rest();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    // The last piece has no NUL after it and is added here: "a", NUL, "b" gives two arguments, and
    // "a", NUL gives "a" and an empty one. Empty input gives no arguments.
    if (size > 0) args.push_back(cur);

    const Parsed a = parse(args);
    FUZZ_CHECK(a == parse(args));
    // A status means that parsing ended the command, with text to show; without one, err must have
    // stayed empty.
    if (a.status) {
        FUZZ_CHECK(*a.status == 0 || *a.status == 2);
        FUZZ_CHECK(!a.err.empty());
    } else {
        // What is left over is the tail of the arguments, as given.
        FUZZ_CHECK(a.rest.size() <= args.size());
        // The size check above keeps this subtraction from going before the first argument.
        FUZZ_CHECK(std::equal(a.rest.begin(), a.rest.end(), args.end() - a.rest.size()));
        FUZZ_CHECK(a.err.empty());
    }
    return 0;
}
