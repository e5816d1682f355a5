// The firewall client on Windows against the development firewall that runs natively on the
// build machine (CTest starts it with tests/windows/devfirewall.sh; the loopback is shared).
// It shows the certificate check inside the TLS handshake and the system trust through the
// Windows ROOT store.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <memory>
#include <regex>
#include <string>

#include "firewall/address.h"
#include "firewall/api.h"
#include "firewall/trust.h"
#include "fixtures.h"
#include "windows_support.h"

namespace tarn::firewall {
namespace {

using test::nativeFirewall;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// The program runs elevated: the folders the TLS library reads its configuration and loads its
// modules from must be ones that only administrators can write, never a build machine's path,
// which Windows would read as a folder on the current drive that any user may create.
TEST(OpenSSLFolders, AreAdministratorOnlyWindowsFolders) {
    EXPECT_STREQ(OpenSSL_version(OPENSSL_DIR), "OPENSSLDIR: \"C:/Program Files/Common Files/SSL\"");
    EXPECT_STREQ(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR), "C:/Program Files/Common Files/SSL");
    EXPECT_STREQ(OPENSSL_info(OPENSSL_INFO_MODULES_DIR),
                 "C:/Program Files/OpenSSL/lib/ossl-modules");
}

TEST(NativeFirewall, ProbeLoginAccountAndProfile) {
    const auto fw = nativeFirewall();
    ASSERT_FALSE(fw.server.empty()) << "no development firewall: " << fw.line;

    auto probe = Probe(fw.server);
    ASSERT_TRUE(probe.has_value()) << probe.error().msg;
    EXPECT_EQ(probe->Fingerprint.text(), fw.fingerprint);
    EXPECT_FALSE(probe->Trusted);

    auto api = NewAPI(fw.server, Pin(fw.fingerprint));
    auto login = api->Login("ana", "s3cr3t-pw", "");
    ASSERT_TRUE(login.has_value()) << login.error().msg;
    EXPECT_FALSE(*login);
    EXPECT_FALSE(api->Token().empty());
    Me me;
    ASSERT_TRUE(api->doRequest("GET", "/api/vpn/me", nullptr, me).has_value());
    EXPECT_EQ(me, (Me{"ana", false, {{"Lab", "198.51.100.7", 1194}}, true}));
    auto profile = api->Profile("Lab");
    ASSERT_TRUE(profile.has_value()) << profile.error().msg;
    EXPECT_EQ(*profile, "client\ndev tun\nproto udp\nremote 198.51.100.7 1194\nauth-user-pass\n");

    auto mfa = NewAPI(fw.server, Pin(fw.fingerprint));
    EXPECT_EQ(mfa->Login("bia", "0utro-pw", ""), true);
    EXPECT_EQ(mfa->Login("bia", "0utro-pw", "246810"), false);
    const auto wrong = NewAPI(fw.server, Pin(fw.fingerprint))->Login("ana", "errada", "");
    ASSERT_FALSE(wrong.has_value());
    ASSERT_NE(findApiError(wrong.error()), nullptr) << wrong.error().msg;
    EXPECT_EQ(findApiError(wrong.error())->status, 401);
}

// A pin that the presented certificate does not match ends the handshake: no request reaches
// the firewall.
TEST(NativeFirewall, AnotherPinIsRefusedBeforeAnythingIsSent) {
    const auto fw = nativeFirewall();
    ASSERT_FALSE(fw.server.empty()) << "no development firewall: " << fw.line;
    const std::string log = fw.state + "/requests.log";
    const std::string other(64, 'a');
    ASSERT_NE(other, fw.fingerprint);
    const std::string marker = "never-sent-" + std::to_string(::GetCurrentProcessId());

    auto r = NewAPI(fw.server, Pin(other))->Login(marker, "s3cr3t-pw", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().msg.ends_with(kCertChangedMsg)) << r.error().msg;
    // The firewall writes each request to its log as it answers; a later request that is let
    // through shows the log is being written.
    ASSERT_TRUE(NewAPI(fw.server, Pin(fw.fingerprint))->Login("ana", "s3cr3t-pw", "").has_value());
    ASSERT_TRUE(test::waitFor([&] { return count(test::readFile(log), "/api/vpn/login") > 0; }));
    EXPECT_EQ(test::readFile(log).find(marker), std::string::npos);
}

// A root in the machine's ROOT store makes the firewall trusted by the system: the probe says so
// and the API client needs no pin. The root is taken out again at the end.
TEST(NativeFirewall, RootStoreDecidesSystemTrust) {
    if (test::underWine()) {
        GTEST_SKIP() << "Wine builds the ROOT store from the host's certificates: a root added "
                        "to the store is not listed by it";
    }
    const auto fw = nativeFirewall();
    ASSERT_FALSE(fw.server.empty()) << "no development firewall: " << fw.line;
    const std::string pem = test::readFile(fw.state + "/cert.pem");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                  &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_NE(cert, nullptr);
    unsigned char* der = nullptr;
    const int derLen = i2d_X509(cert.get(), &der);
    ASSERT_GT(derLen, 0);

    const HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store == nullptr) {
        OPENSSL_free(der);
        GTEST_SKIP() << "adding a root to the machine's ROOT store needs administrator rights";
    }
    PCCERT_CONTEXT added = nullptr;
    const bool ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, DWORD(derLen),
                                                       CERT_STORE_ADD_REPLACE_EXISTING, &added);
    OPENSSL_free(der);
    ASSERT_TRUE(ok) << "CertAddEncodedCertificateToStore: " << ::GetLastError();

    auto probe = Probe(fw.server);
    auto api = NewAPI(fw.server, Pin());
    auto login = api->Login("ana", "s3cr3t-pw", "");

    ::CertDeleteCertificateFromStore(added);  // frees the context as well
    ::CertCloseStore(store, 0);

    ASSERT_TRUE(probe.has_value()) << probe.error().msg;
    EXPECT_TRUE(probe->Trusted);
    ASSERT_TRUE(login.has_value()) << login.error().msg;
    EXPECT_FALSE(*login);

    auto after = Probe(fw.server);
    ASSERT_TRUE(after.has_value()) << after.error().msg;
    EXPECT_FALSE(after->Trusted);
    const auto refused = NewAPI(fw.server, Pin())->Login("ana", "s3cr3t-pw", "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().msg.ends_with(kCertChangedMsg)) << refused.error().msg;
}

}  // namespace
}  // namespace tarn::firewall
