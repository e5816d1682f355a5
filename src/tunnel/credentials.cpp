/*
 * Checks login texts before they are sent to OpenVPN, returning the first failure as an error to
 * show the user. Control characters are looked for first, then raw lengths, then the length of the
 * combined password and code response.
 */
#include "tunnel/credentials.h"

#include <algorithm>
#include <string>

#include "tunnel/management.h"

namespace tarn::tunnel {

namespace {

bool hasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, so "ã"
        // would count as a control character.
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

Result<void> checkControl(std::string_view value, const char* what) {
    if (hasControl(value)) {
        return err(std::string(what) +
                   " contém um caractere de controle, que não pode ser enviado ao OpenVPN");
    }
    return {};
}

Result<void> checkResponse(std::string_view pass, std::string_view code) {
    // The limit applies to the encoded response, where Base64 adds a third: with a 6-digit code, a
    // 180-byte password gives 6+240+1+8 = 255 bytes and passes, while 181 bytes give 259 and are
    // refused.
    if (scrv1(pass, code).size() > kMaxCredentialBytes) {
        return err("a senha com o código MFA passa de " + std::to_string(kMaxCredentialBytes) +
                   " bytes na resposta ao desafio, o limite do OpenVPN");
    }
    return {};
}

}  // namespace

Result<void> checkCredentials(const Credentials& creds, bool mfa) {
    const std::string_view user = creds.user, pass = creds.pass, code = creds.code;
    TRY_VOID(checkControl(user, "o usuário"));
    TRY_VOID(checkControl(pass, "a senha"));
    TRY_VOID(checkControl(code, "o código MFA"));
    if (user.size() > kMaxCredentialBytes) {
        return err("o usuário passa de " + std::to_string(kMaxCredentialBytes) +
                   " bytes, o limite do OpenVPN");
    }
    if (pass.size() > kMaxCredentialBytes) {
        return err("a senha passa de " + std::to_string(kMaxCredentialBytes) +
                   " bytes, o limite do OpenVPN");
    }
    if (mfa) TRY_VOID(checkResponse(pass, code));
    return {};
}

Result<void> checkCode(std::string_view pass, std::string_view code) {
    TRY_VOID(checkControl(code, "o código MFA"));
    return checkResponse(pass, code);
}

}  // namespace tarn::tunnel
