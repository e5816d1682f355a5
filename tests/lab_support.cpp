// The lab, as the Windows tests that bring a real tunnel up see it.

#include "lab_support.h"

#include <gtest/gtest.h>

namespace tarn::labtest {

LabInfo lab() {
    LabInfo l;
    const std::string state = TARN_LAB_STATE;
    l.unavailable = test::readFile(state + "/unavailable");
    const std::string line = test::readFile(state + "/line");
    // The match refers into `line`, which must therefore outlive it. The search accepts text
    // around the pattern, but the fingerprint needs 64 lowercase hex digits.
    std::smatch m;
    if (std::regex_search(line, m,
                          std::regex(R"(devfirewall (https://127\.0\.0\.1:\d+) port=\d+ )"
                                     R"(sha256=([0-9a-f]{64}))"))) {
        l.server = m[1].str();
        l.fingerprint = m[2].str();
    } else if (l.unavailable.empty()) {
        // Set only when the lab gave no reason of its own, so that REQUIRE_LAB skips with the more
        // precise one.
        l.unavailable = "the lab did not start: " + line;
    }
    return l;
}

// The password is not among the arguments; the caller sends it as the program's input.
std::vector<std::string> connectArgs(const LabInfo& l, const std::string& user,
                                     const std::string& gateway) {
    return {
        test::tarnlinkPath(), "connect", "-s", l.server, "-u", user, "-g", gateway, "-trust", "-v"};
}

// The values enter the JSON unescaped, so they must hold no quotes or backslashes. A failed ASSERT
// only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void signIn(Interface& ui, const LabInfo& l, const std::string& user, const std::string& pass) {
    auto r = ui.call("/api/trust",
                     R"({"server":")" + l.server + R"(","fp":")" + l.fingerprint + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    r = ui.call("/api/login", R"({"user":")" + user + R"(","pass":")" + pass + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
}

}  // namespace tarn::labtest
