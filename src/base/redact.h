#pragma once
// Removing secrets from text that leaves the program for other eyes (the diagnostics report):
// values the program knows to be secret, wherever and however they stand, and secrets it cannot
// know but can recognise by their form.

#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// What stands in a secret's place.
inline constexpr std::string_view kRedacted = "[redacted]";

// Secrets recognised by their form: PEM blocks, a profile's inline certificate and key blocks
// (<ca>, <cert>, <extra-certs>, <key>, <pkcs12>, <secret>, <tls-auth>, <tls-crypt>,
// <tls-crypt-v2>, <auth-user-pass>, <http-proxy-user-pass>), user and password in a URL, bearer
// tokens, Proxy-Authorization lines, OpenVPN's key dumps (the hexadecimal after "KEY:"),
// OpenVPN's session tokens and challenge responses, and the values of fields named like
// a password, a token, a secret or a session. A block whose end is missing is removed to the end
// of the text.
std::string redactForms(std::string_view text);

// Secret values the program holds (passwords, codes, tokens), removed from a text wherever they
// stand: as they are, and in the forms that quoting, JSON, URLs, base64 and the terminal-safe
// escapes give them.
class Secrets {
  public:
    // Empty values are ignored.
    void add(std::string_view value);
    void add(const Secrets& other);
    bool empty() const { return forms_.empty(); }

    // The text with every form of every value replaced. Replacing can join the text around a
    // value into a new occurrence; the text is scrubbed again until none is left, and lines that
    // still hold one after a few rounds are left out.
    std::string scrub(std::string_view text) const;

  private:
    std::vector<std::string> forms_;
};

}  // namespace tarn
