#pragma once
// The pin: the raw fingerprint of the certificate confirmed for a firewall, held in the one form
// in which pins are compared.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::firewall {

// A raw fingerprint as a pin. Fingerprints are written in either letter case, so ASCII letters
// are held in lower case; nothing else of the text changes, which keeps the display form, with
// its colons, apart from the raw fingerprint of the same certificate.
class Pin {
  public:
    Pin() = default;  // no pin
    explicit Pin(std::string_view text);

    // A pin given from outside, which must be a whole raw fingerprint: exactly 64 hexadecimal
    // digits of either case. The error says what is wrong with it.
    static Result<Pin> parse(std::string_view text);

    bool empty() const { return text_.empty(); }
    // The pin as config.json keeps it.
    const std::string& text() const { return text_; }

    // Whether this pin admits the certificate whose raw fingerprint is `presented`. No pin admits
    // nothing.
    bool matches(const Pin& presented) const;

    // The same saved pin (settings compared as records); whether a certificate is admitted is
    // matches's alone to say.
    bool operator==(const Pin&) const = default;

  private:
    std::string text_;
};

}  // namespace tarn::firewall
