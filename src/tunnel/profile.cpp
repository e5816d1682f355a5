#include "tunnel/profile.h"

#include <re2/re2.h>

#include "tunnel/directives.h"

namespace tarn::tunnel {

namespace {

// Profiles are matched byte by byte: every byte is a character, so a profile that is not
// valid UTF-8 (a Latin-1 comment, say) still has its lines recognised whole.
RE2::Options byteMatching() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
}

// Both expressions are compiled during start-up and only read afterwards, so calls from
// several threads share them without locking.
const RE2 kStaticChallengeRe(R"((?m)^\s*static-challenge\b.*$\n?)", byteMatching());
const RE2 kRemoteRe(R"((?m)^(\s*remote\s+)(\S+)(.*)$)", byteMatching());

std::string replaceWildcardRemotes(const std::string& text, std::string_view host) {
    std::string out;
    out.reserve(text.size() + host.size());
    const re2::StringPiece whole(text);
    re2::StringPiece m[4];
    std::size_t pos = 0;
    while (pos <= text.size() && kRemoteRe.Match(whole, pos, text.size(), RE2::UNANCHORED, m, 4)) {
        const std::size_t begin = m[0].data() - text.data();
        const std::size_t end = begin + m[0].size();
        out.append(text, pos, begin - pos);
        if (m[2] == "0.0.0.0" || m[2] == "::") {
            out.append(m[1].data(), m[1].size());
            out.append(host);
            out.append(m[3].data(), m[3].size());
        } else {
            out.append(m[0].data(), m[0].size());
        }
        // The expression cannot match an empty text, so every match moves forward.
        pos = end;
    }
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

PreparedProfile PrepareProfile(std::string_view profile, std::string_view host) {
    PreparedProfile r;
    std::string text(profile);
    r.staticChallenge = RE2::PartialMatch(text, kStaticChallengeRe);
    if (r.staticChallenge) RE2::GlobalReplace(&text, kStaticChallengeRe, "");
    text = replaceWildcardRemotes(text, host);
    // Last of the rewrites, so that nothing the others change can become a directive, and
    // before the search for reneg-sec, so that a removed line does not count.
    FilteredProfile filtered = filterDirectives(text);
    text = std::move(filtered.text);
    r.removals = std::move(filtered.removals);
    if (text.find("reneg-sec") == std::string::npos) {
        // A profile without a final line feed would otherwise have the directive glued to
        // its last line, which OpenVPN would misread.
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        text += "reneg-sec 0\n";
    }
    r.text = std::move(text);
    return r;
}

}  // namespace tarn::tunnel
