#pragma once
// Checks that a credential can travel on OpenVPN's management connection unchanged.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::tunnel {

// What a user hands over for one login: kept together so that the three texts cannot be
// swapped unseen between caller and tunnel. `code` is the MFA code, empty when none.
struct Credentials {
    std::string user;
    std::string pass;
    std::string code;
};

// OpenVPN's management interface parses each command with its option parser, which keeps
// every parameter in a buffer of OPTION_PARM_SIZE = 256 bytes and rejects the command when a
// parameter is longer. (The credential is then stored in USER_PASS_LEN bytes, 4096 in the
// builds with PKCS#11 that the Windows installer and Debian ship.) So 256 bytes, counted
// after unquoting, is the most that a user name or a password, or the whole static-challenge
// response, can be.
inline constexpr std::size_t kMaxCredentialBytes = 256;

// Refuses a user name, password or MFA code with a control character (below 0x20, or 0x7F):
// the management protocol splits commands at line feeds and drops other control bytes, so
// such a value would inject a command or arrive altered. Refuses values that OpenVPN would
// not accept at full length. `mfa` says whether the password goes out as a static-challenge
// response with `code`.
Result<void> checkCredentials(const Credentials& creds, bool mfa);

// The same checks for a code handed in later, sent with `pass` as a static-challenge response.
Result<void> checkCode(std::string_view pass, std::string_view code);

}  // namespace tarn::tunnel
