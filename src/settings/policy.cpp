/*
 * Turns the values of the administrator's policy store into a Policy, lays it over the user's
 * settings and decides which announced fingerprints may replace a saved pin. decodePolicy judges
 * each value separately, so a bad one costs only itself and leaves a line in Ignored. applyPolicy
 * and renewPin touch the firewall and its pin through changeTrust alone. listedTrust picks a
 * single source for the fingerprints, and listedMatch and renewPin work on that result.
 */
#include "settings/policy.h"

#include "firewall/address.h"
#include "settings/trust.h"

namespace tarn::settings {

namespace {

std::string shownTexts(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += "; ";
        out += t;
    }
    return out;
}

// The one text of a text value; nothing, with a line in Ignored, for any other.
std::optional<std::string> oneText(Policy& p, std::string_view name,
                                   const platform::PolicyValue& v) {
    // Exactly one text and no number: a list with a single entry passes too, while an empty list
    // or one of two entries does not.
    if (v.texts.size() == 1 && !v.number) return v.texts.front();
    p.Ignored.push_back(v.where + ": " + std::string(name) + " deve ser um texto");
    return std::nullopt;
}

// 0 or 1 from a number value; nothing, with a line in Ignored, for anything else.
std::optional<bool> flag(Policy& p, std::string_view name, const platform::PolicyValue& v) {
    // A number such as 2 is refused instead of being taken as true.
    if (v.number && (*v.number == 0 || *v.number == 1)) return *v.number == 1;
    p.Ignored.push_back(v.where + ": " + std::string(name) + " deve ser o número 0 ou 1");
    return std::nullopt;
}

}  // namespace

Policy decodePolicy(const PolicyLookup& lookup) {
    Policy p;
    // Kept until the loop ends, because ServerFixed depends on two values. Absent or refused
    // counts as no permission: only an explicit 1 frees the choice.
    std::optional<bool> allowChange;
    for (const PolicyName& n : kPolicyNames) {
        const auto v = lookup(n.name);
        if (!v) continue;
        // The branches report a refusal only by adding to Ignored, so an unchanged size afterwards
        // means the value counts. With Language "fr" the size grows by one and Found gets no line.
        const std::size_t ignoredBefore = p.Ignored.size();
        if (n.name == "Server") {
            if (const auto text = oneText(p, n.name, *v)) {
                if (auto addr = firewall::NormalizeServer(*text)) {
                    p.Server = *addr;
                } else {
                    p.Ignored.push_back(v->where + ": " + addr.error().message());
                }
            }
        } else if (n.name == "Fingerprints") {
            // Joining the entries with "; " lets one entry hold several fingerprints itself, since
            // parseFingerprints splits there again. One malformed piece refuses the whole list.
            auto pins = v->number ? Result<std::vector<firewall::Pin>>(
                                        err("Fingerprints deve ser uma lista de textos"))
                                  : parseFingerprints(shownTexts(v->texts));
            if (pins && !pins->empty()) {
                p.Pins = std::move(*pins);
            } else {
                p.Ignored.push_back(v->where + ": " +
                                    (pins ? "nenhuma impressão digital" : pins.error().message()));
            }
        } else if (n.name == "AllowServerChange") {
            allowChange = flag(p, n.name, *v);
        } else if (n.name == "StartAtSignIn") {
            p.StartAtSignIn = flag(p, n.name, *v);
        } else if (n.name == "Language") {
            if (const auto text = oneText(p, n.name, *v)) {
                if (*text == "pt" || *text == "en" || *text == "es") {
                    p.Lang = *text;
                } else {
                    p.Ignored.push_back(v->where + ": Language deve ser \"pt\", \"en\" ou \"es\"");
                }
            }
        }
        if (p.Ignored.size() == ignoredBefore) {
            p.Found.push_back(v->where + ": " +
                              (v->number ? std::to_string(*v->number) : shownTexts(v->texts)));
        }
    }
    // A firewall named by the policy is the one the user connects to, unless the policy lets
    // them choose another.
    p.ServerFixed = !p.Server.empty() && allowChange != true;
    return p;
}

Policy readPolicy() {
    return decodePolicy(platform::readPolicyValue);
}

void applyPolicy(Config& cfg, const Policy& p) {
    if (!p.Lang.empty()) cfg.Lang = p.Lang;
    if (p.Server.empty()) return;
    // With A saved and B in the policy, B replaces A only when ServerFixed holds; with
    // AllowServerChange 1, A stays.
    if (cfg.Server != p.Server && (p.ServerFixed || cfg.Server.empty())) {
        changeTrust(cfg, {TrustStep::Choose, p.Server, {}});
    }
    // Must follow the choice above, which drops a pin of another address. A pin already saved for
    // this firewall is kept, even when the policy doesn't list it.
    if (cfg.Server == p.Server && cfg.Pin.empty() && !p.Pins.empty()) {
        changeTrust(cfg, {TrustStep::Confirm, p.Server, p.Pins.front()});
    }
}

Listed listedTrust(const Policy& p, const std::optional<Preset>& preset) {
    if (!p.Pins.empty()) {
        // Fingerprints without an address borrow the preset's. Without either address they belong
        // to no firewall, and the result is empty.
        const std::string server = !p.Server.empty() ? p.Server : preset ? preset->Server : "";
        if (!server.empty()) return {server, p.Pins, "policy"};
    }
    if (preset) {
        Listed l{preset->Server, {preset->Pin}, "preset"};
        l.pins.insert(l.pins.end(), preset->Next.begin(), preset->Next.end());
        return l;
    }
    return {};
}

std::size_t listedMatch(const Listed& l, const std::string& server,
                        const firewall::Pin& presented) {
    // The empty test keeps an empty list from matching settings that name no firewall, where both
    // texts would be equal.
    if (l.server.empty() || server != l.server) return 0;
    for (std::size_t i = 0; i < l.pins.size(); ++i) {
        if (l.pins[i].matches(presented)) return i + 1;
    }
    return 0;
}

std::size_t renewPin(Config& cfg, const Listed& l, const firewall::Pin& presented) {
    // An admitted certificate leaves the pin alone, so 0 here means "nothing to do", and below it
    // means "not listed".
    if (cfg.Pin.matches(presented)) return 0;
    const std::size_t at = listedMatch(l, cfg.Server, presented);
    if (at != 0) changeTrust(cfg, {TrustStep::Confirm, cfg.Server, presented});
    return at;
}

}  // namespace tarn::settings
