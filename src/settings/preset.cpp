/*
 * Builds a Preset from the administrator's JSON or from installer arguments, and fills settings
 * that name no firewall with it. At start, takePreset calls readPreset, which hands the text to
 * decodePreset; adoptPreset then applies the result through changeTrust. Lists typed by an
 * administrator go through fingerprintPieces, whether they come from the installer or, by
 * parseFingerprints, from the policy. Each decoder fills a local object and returns it only when
 * every part is valid, so a failure leaves no partial result.
 */
#include "settings/preset.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/quote.h"
#include "firewall/address.h"
#include "firewall/pin.h"
#include "platform/platform.h"
#include "settings/trust.h"

namespace tarn::settings {

namespace {

// A preset holds a few short texts; a reader never takes more than this.
constexpr std::size_t kMaxPreset = 64 * 1024;

constexpr std::array<std::string_view, 3> kLangs = {"pt", "en", "es"};

constexpr std::string_view kFingerprintForm =
    "; informe os 64 dígitos hexadecimais do SHA-256 do certificado, em pares separados por "
    "dois-pontos (AB:CD:...) ou sem separação, e separe vários por vírgulas";

// The text member `key`, empty when absent; an error when present with another kind of value.
Result<std::string> text(const Json& doc, const char* key, bool required) {
    // Two layers: a failed result is a value of the wrong kind, an empty optional is an absent
    // key. A required key holding "" passes here and is left to the caller's address or
    // fingerprint parser.
    const auto v = readMember<std::string>(doc, key);
    if (!v) return err(std::string("\"") + key + "\" deve ser um texto");
    if (!*v && required) return err(std::string("falta \"") + key + "\"");
    return v->value_or("");
}

// One fingerprint of an administrator's list, as it was written and without its colons.
struct FingerprintPiece {
    // Kept for error messages, so that administrators see what they typed.
    std::string given;
    std::string raw;
};

// The list split at commas, semicolons and blanks.
std::vector<FingerprintPiece> fingerprintPieces(std::string_view list) {
    std::vector<FingerprintPiece> pieces;
    FingerprintPiece piece;
    const auto take = [&] {
        // An empty piece comes from neighbouring separators and is skipped: "AB:CD, EF" gives
        // AB:CD and EF, and nothing for the blank after the comma.
        if (!piece.given.empty()) pieces.push_back(std::move(piece));
        // A moved-from piece has unspecified contents, so it is reset before the next character is
        // added.
        piece = {};
    };
    for (char c : list) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            take();
            continue;
        }
        piece.given += c;
        // A piece of colons alone still has a non-empty `given`, so it reaches the parser with an
        // empty `raw` instead of vanishing.
        if (c != ':') piece.raw += c;
    }
    // The last piece has no separator behind it to close it.
    take();
    return pieces;
}

}  // namespace

Result<Preset> decodePreset(std::string_view in) {
    const Json doc = TRY(readJson(in));
    if (!doc.is_object()) return err("não é um objeto JSON");
    Preset p;
    const std::string server = TRY(text(doc, "server", true));
    p.Server = TRY(firewall::NormalizeServer(server));
    p.Pin = TRY(firewall::Pin::parse(TRY(text(doc, "pin", true))));
    p.Gateway = TRY(text(doc, "gateway", false));
    p.Lang = TRY(text(doc, "lang", false));
    // An absent "next" and an explicit null both mean that no further fingerprints are announced.
    if (const Json* next = member(doc, "next"); next != nullptr && !next->is_null()) {
        if (!next->is_array()) return err("\"next\" deve ser uma lista de impressões digitais");
        for (const Json& fp : *next) {
            if (!fp.is_string()) return err("\"next\" deve ser uma lista de impressões digitais");
            auto pin = firewall::Pin::parse(fp.get<std::string>());
            if (!pin) return err(wrapError("\"next\": ", std::move(pin.error())));
            p.Next.push_back(std::move(*pin));
        }
    }
    // The comparison is exact, so "PT" is refused although keys may be in either case.
    if (!p.Lang.empty() && std::find(kLangs.begin(), kLangs.end(), p.Lang) == kLangs.end()) {
        return err("\"lang\" deve ser \"pt\", \"en\" ou \"es\"");
    }
    return p;
}

std::string encodePreset(const Preset& p) {
    // These two keys are written even when empty, because decodePreset requires them; the optional
    // ones are left out when empty and decode to empty again.
    JsonOut v = {{"server", p.Server}, {"pin", p.Pin.text()}};
    if (!p.Next.empty()) {
        JsonOut next = JsonOut::array();
        for (const auto& pin : p.Next) next.push_back(pin.text());
        v["next"] = std::move(next);
    }
    if (!p.Gateway.empty()) v["gateway"] = p.Gateway;
    if (!p.Lang.empty()) v["lang"] = p.Lang;
    return jsonTextIndented(v) + "\n";
}

// A list that is empty or holds only separators gives an empty vector, not an error; decodePolicy
// tests for that itself.
Result<std::vector<firewall::Pin>> parseFingerprints(std::string_view list) {
    std::vector<firewall::Pin> pins;
    for (const FingerprintPiece& piece : fingerprintPieces(list)) {
        auto pin = firewall::Pin::parse(piece.raw);
        if (!pin) return err(wrapError(quoteText(piece.given) + ": ", std::move(pin.error())));
        pins.push_back(std::move(*pin));
    }
    return pins;
}

Result<Preset> presetFromInstaller(std::string_view server, std::string_view fingerprints) {
    Preset p;
    auto normal = firewall::NormalizeServer(std::string(server));
    if (!normal) {
        std::string msg = "SERVER inválido: ";
        msg += quoteText(server);
        msg += "; use https://host ou https://host:porta";
        return err(std::move(msg));
    }
    p.Server = std::move(*normal);
    // Shared by both failures below: it quotes the single bad piece, or the whole argument when
    // that holds no piece at all.
    auto refused = [](std::string_view given) {
        std::string msg = "FINGERPRINT inválida: ";
        msg += quoteText(given);
        msg += kFingerprintForm;
        return err(std::move(msg));
    };
    std::vector<firewall::Pin> pins;
    for (const FingerprintPiece& piece : fingerprintPieces(fingerprints)) {
        auto pin = firewall::Pin::parse(piece.raw);
        if (!pin) return refused(piece.given);
        pins.push_back(std::move(*pin));
    }
    // Also guards the two lines below, which need at least one element.
    if (pins.empty()) return refused(fingerprints);
    p.Pin = pins.front();
    // From A, B, C the pin is A and Next holds B and C; with A alone the range is empty.
    p.Next.assign(pins.begin() + 1, pins.end());
    return p;
}

Result<std::optional<Preset>> readPreset(const std::string& path) {
    const auto text = TRY(platform::readAdminFile(path, kMaxPreset));
    // No file is a success with nothing in it, which takePreset passes over silently.
    if (!text) return std::optional<Preset>();
    auto p = decodePreset(*text);
    if (!p) return err(wrapError(path + ": ", std::move(p.error())));
    return std::optional<Preset>(std::move(*p));
}

bool adoptPreset(Config& cfg, const Preset& p) {
    // Goes first because it decides: when a firewall is already named it gives false, and the
    // gateway and language stay untouched.
    if (!changeTrust(cfg, {TrustStep::Preset, p.Server, p.Pin})) return false;
    if (!p.Gateway.empty()) cfg.Gateway = p.Gateway;
    // Unlike the gateway, which is overwritten, a language already set wins: "en" in the settings
    // stays when the preset says "pt".
    if (!p.Lang.empty() && cfg.Lang.empty()) cfg.Lang = p.Lang;
    return true;
}

Result<void> takePreset(Config& cfg, const std::string& path) {
    // Settings that name a firewall never look at the preset, so a damaged one bothers no one
    // who does not need it.
    if (!cfg.Server.empty() || path.empty()) return {};
    auto p = readPreset(path);
    if (!p) {
        return err(
            wrapError("a predefinição do administrador foi ignorada: ", std::move(p.error())));
    }
    // The result can be dropped: Server was found empty above, so changeTrust has no named
    // firewall to refuse the preset for.
    if (*p) adoptPreset(cfg, **p);
    return {};
}

}  // namespace tarn::settings
