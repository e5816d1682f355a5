#pragma once
// Helpers of the tests that run under Windows: the development firewall and the lab that CTest
// started natively on the build machine, and programs followed while they run.

#include <regex>
#include <string>

#include "fixtures.h"
#include "live_process.h"

namespace tarn::test {

struct NativeFirewallInfo {
    std::string state;        // its folder: line, cert.pem, requests.log
    std::string line;         // its first line of output
    std::string server;       // https://127.0.0.1:PORT; empty when it is not running
    std::string fingerprint;  // raw SHA-256 fingerprint of its certificate
};

inline NativeFirewallInfo nativeFirewall() {
    NativeFirewallInfo fw;
    fw.state = TARN_DEVFIREWALL_STATE;
    fw.line = readFile(fw.state + "/line");
    std::smatch m;
    if (std::regex_search(
            fw.line, m,
            std::regex(
                R"(devfirewall (https://127\.0\.0\.1:\d+) port=\d+ sha256=([0-9a-f]{64}))"))) {
        fw.server = m[1].str();
        fw.fingerprint = m[2].str();
    }
    return fw;
}

}  // namespace tarn::test
