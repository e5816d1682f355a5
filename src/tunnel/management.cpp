// The client side of OpenVPN's management dialogue: authentication, subscriptions, the
// credentials answer and the notifications that drive the status.

#include "tunnel/management.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/debug.h"
#include "base/lines.h"
#include "base/quote.h"
#include "tunnel/credentials.h"
#include "tunnel/supervisor.h"

namespace tarn::tunnel {

namespace {

std::string base64(std::string_view s) {
    if (s.empty()) return {};
    std::string out(4 * ((s.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Splits at every comma, empty fields included; at most `limit` parts when limit > 0.
std::vector<std::string_view> splitComma(std::string_view s, std::size_t limit = 0) {
    std::vector<std::string_view> out;
    while (limit == 0 || out.size() + 1 < limit) {
        const auto i = s.find(',');
        if (i == std::string_view::npos) break;
        out.push_back(s.substr(0, i));
        s.remove_prefix(i + 1);
    }
    out.push_back(s);
    return out;
}

// A signed 64-bit decimal number; anything else counts as 0.
std::int64_t parseCount(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return 0;
    }
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return v;
}

// OpenVPN's management lines are a few hundred bytes; a longer one than this is not one of
// them, and holding it whole would let the other end make this process's memory grow without
// bound.
constexpr std::size_t kMaxLine = 64 * 1024;

constexpr const char* kNeedCodeDetail = "informe um novo código MFA";

// Whether the line ends OpenVPN's answer to a command: its SUCCESS or ERROR line. The management
// password is the exception: OpenVPN writes the greeting (">INFO:") behind its SUCCESS while it
// still executes the password line, so the answer ends with the greeting. (The prompt for the
// password ends without a line feed, so the SUCCESS arrives behind it on the same line.)
bool isAnswer(std::string_view line) {
    if (line.starts_with("ENTER PASSWORD:SUCCESS:")) return false;
    if (line.starts_with("ENTER PASSWORD:")) line.remove_prefix(15);
    return line.starts_with("SUCCESS:") || line.starts_with("ERROR:") || line.starts_with(">INFO:");
}

}  // namespace

std::string scrv1(std::string_view pass, std::string_view code) {
    return "SCRV1:" + base64(pass) + ":" + base64(code);
}

std::string mgmtQuote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> MgmtConn::takeNext() {
    std::lock_guard lock(mu);
    if (inFlight || waiting.empty()) return std::nullopt;
    inFlight = std::move(waiting.front());
    waiting.pop_front();
    return inFlight;
}

Result<void> MgmtConn::writeNext() {
    // Only the caller that put a command in flight writes it, so lines go out in their order.
    const auto line = takeNext();
    if (!line) return {};
    auto written = platform::socketWrite(*sock, *line + "\n");
    if (!written) {
        // The connection cannot take another command; whatever OpenVPN wrote before it ended
        // (its FATAL line, say) may still wait to be read, so only the writing stops here.
        std::lock_guard lock(mu);
        closed = true;
        waiting.clear();
    }
    return written;
}

Result<void> MgmtConn::command(std::string line) {
    {
        std::lock_guard lock(mu);
        if (closed) return {};
        waiting.push_back(std::move(line));
    }
    return writeNext();
}

Result<void> MgmtConn::commandUnlessPending(std::string line) {
    {
        std::lock_guard lock(mu);
        if (closed || inFlight == line ||
            std::find(waiting.begin(), waiting.end(), line) != waiting.end()) {
            return {};
        }
        waiting.push_back(std::move(line));
    }
    return writeNext();
}

Result<void> MgmtConn::finalCommand(std::string line) {
    {
        std::lock_guard lock(mu);
        if (closed) return {};
        closed = true;
        waiting.clear();
        waiting.push_back(std::move(line));
    }
    return writeNext();
}

Result<void> MgmtConn::answered() {
    {
        std::lock_guard lock(mu);
        inFlight.reset();
    }
    return writeNext();
}

std::shared_ptr<MgmtConn> Supervisor::connectionOf(const Run& run) const {
    std::lock_guard lock(mu_);
    return run.conn;
}

void Supervisor::send(const Run& run, std::string_view command) {
    if (const auto c = connectionOf(run)) (void)c->command(std::string(command));
}

void Supervisor::sendUnlessPending(const Run& run, std::string_view command) {
    if (const auto c = connectionOf(run)) (void)c->commandUnlessPending(std::string(command));
}

void Supervisor::manage(const std::shared_ptr<Run>& run, const std::shared_ptr<MgmtConn>& c) {
    // A stop asked for before the connection was there could not be sent then; it goes now, and
    // nothing else does: no hold release, so OpenVPN never asks for the credentials.
    // A command that cannot be written ends the writing, never the reading: OpenVPN may have
    // written its last lines (a FATAL among them) before the connection broke.
    if (stopping(*run)) {
        (void)c->finalCommand("signal SIGTERM");
    } else {
        // NOTE: "hold release" goes twice. OpenVPN for Windows may read the first while it writes
        // out its ">HOLD:" notice, drop that notice unsent and then wait for one more management
        // event before it goes on; the second is that event. Elsewhere it is answered and changes
        // nothing.
        for (const char* cmd :
             {"state on", "bytecount 2", "log on", "hold release", "hold release"}) {
            (void)c->command(cmd);
        }
    }

    LineSplitter lines(kMaxLine);
    char buf[4096];
    for (;;) {
        auto n = platform::socketRead(*c->sock, buf, sizeof buf);
        if (!n || *n == 0) return;
        // OpenVPN writes many answers in two writes (the log line of the command, then its
        // SUCCESS; the password's SUCCESS, then the greeting), and holds the second until the
        // first is acknowledged. A delayed acknowledgement would make every command wait for
        // the system's delay timer before the next can go.
        platform::acknowledgeAtOnce(*c->sock);
        lines.append(std::string_view(buf, *n));
        while (const auto line = lines.next()) {
            if (line->piece != Line::Piece::Whole) {
                // No piece of an overlong line is acted on: a piece that began "SUCCESS:" would
                // count as an answer and send the next command before its turn.
                if (line->piece == Line::Piece::First) {
                    log("linha da interface de gerência com mais de " + std::to_string(kMaxLine) +
                        " bytes ignorada");
                }
                continue;
            }
            if (debugSwitch()) log("mgmt< " + std::string(line->text));
            if (isAnswer(line->text)) (void)c->answered();
            handleLine(run, line->text);
        }
    }
}

bool Supervisor::stopping(const Run& run) const {
    std::lock_guard lock(mu_);
    return run.stopRequested;
}

void Supervisor::handleLine(const std::shared_ptr<Run>& run, std::string_view l) {
    if (l.starts_with(">HOLD:")) {
        holdAnnounced(run, l.substr(6));
    } else if (l.starts_with(">PASSWORD:Need 'Auth'")) {
        answerCredentials(run);
    } else if (l.starts_with(">PASSWORD:Verification Failed")) {
        on(run, Event::AuthRefused, "autenticação recusada (usuário, senha ou código MFA)");
    } else if (l.starts_with(">STATE:")) {
        stateReport(run, l.substr(7));
    } else if (l.starts_with(">BYTECOUNT:")) {
        byteCount(run, l.substr(11));
    } else if (l.starts_with(">LOG:")) {
        log(splitComma(l.substr(5), 3).back());
    } else if (l.starts_with(">FATAL:")) {
        const std::string rest(l.substr(7));
        log("FATAL " + rest);
        on(run, Event::Fatal, rest);
    }
}

namespace {

// The longest pause before a next attempt that is waited for. OpenVPN's own pacing stays far
// below it; a larger number (a garbled line) would carry the release time past what the clocks
// can hold.
constexpr std::chrono::seconds kLongestHold = std::chrono::hours(24);

// The pause that ">HOLD:Waiting for hold release:N" names, N in seconds, at most kLongestHold;
// none when it names none.
std::chrono::seconds holdPause(std::string_view rest) {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::chrono::seconds(0);
    const std::int64_t n =
        std::clamp<std::int64_t>(parseCount(rest.substr(colon + 1)), 0, kLongestHold.count());
    return std::chrono::seconds(n);
}

}  // namespace

// OpenVPN holds at its start and again after every restart, before its next attempt to reach
// the server, and announces the pause that its own pacing asks for (connect-retry, doubled
// after repeated failures). The hold stands in for that pause: OpenVPN does not sleep as well.
// The first hold is the start's, answered by the releases sent then; a later one is released
// once its pause is over, as released at once OpenVPN would retry in a tight loop.
void Supervisor::holdAnnounced(const std::shared_ptr<Run>& run, std::string_view rest) {
    bool first;
    {
        std::lock_guard lock(mu_);
        if (run->stopRequested) return;
        first = run->holds++ == 0;
    }
    const auto pause = holdPause(rest);
    if (first || pause == std::chrono::seconds(0)) {
        sendUnlessPending(*run, "hold release");
        return;
    }
    const auto at = std::chrono::system_clock::now() + pause;
    on(run, Event::RetryPaused, {}, [at](Status& s) {
        s.RetryAt = at;
        s.Detail = "nova tentativa às " + timeOfDay(std::chrono::system_clock::to_time_t(at));
    });
    run->holdRelease.set(Alarm::Clock::now() + pause);
}

void Supervisor::sendCredentials(const Run& run, const std::string& u, const std::string& p) {
    send(run, "username \"Auth\" " + mgmtQuote(u));
    send(run, "password \"Auth\" " + mgmtQuote(p));
}

void Supervisor::answerCredentials(const std::shared_ptr<Run>& run) {
    std::string u, p;
    bool codeNeeded = false;
    std::optional<Step> asked;
    {
        std::lock_guard lock(mu_);
        // After a stop the password is gone; answering would be a login with an empty one,
        // which the firewall counts as a failed attempt.
        if (run->stopRequested || !isCurrent(*run)) return;
        u = creds_.user;
        p = creds_.pass;
        if (mfa_ && creds_.code.empty()) {
            // The code already sent was used up; the user is asked for a new one, and nothing
            // is sent until it comes, whatever step the state table has for the request.
            codeNeeded = true;
            asked = transition(run.get(), Event::CodeNeeded, {}, [](Status& s) {
                s.NeedCode = true;
                s.Detail = kNeedCodeDetail;
            });
        } else if (mfa_) {
            p = scrv1(creds_.pass, creds_.code);
            creds_.code.clear();
        }
    }
    if (codeNeeded) {
        if (asked) perform(run, *asked, {});
        return;
    }
    sendCredentials(*run, u, p);
}

namespace {

// What a state report changes besides the state: the detail, and for CONNECTED the time and the
// addresses.
std::function<void(Status&)> reportFields(const std::vector<std::string_view>& f,
                                          std::chrono::system_clock::time_point now) {
    return
        [name = asciiLower(f[1]), connected = f[1] == "CONNECTED",
         local = f.size() >= 4 ? std::optional<std::string>(f[3]) : std::nullopt,
         remote = f.size() >= 5 ? std::optional<std::string>(f[4]) : std::nullopt, now](Status& s) {
            s.Detail = name;
            s.RetryAt.reset();
            if (!connected) return;
            s.Since = now;
            s.NeedCode = false;
            s.LastError.clear();
            if (local) s.LocalIP = *local;
            if (remote) s.Remote = *remote;
        };
}

Event reportEvent(std::string_view name) {
    if (name == "CONNECTED") return Event::ReportConnected;
    if (name == "RECONNECTING") return Event::ReportReconnecting;
    if (name == "EXITING") return Event::ReportExiting;
    return Event::ReportOther;
}

}  // namespace

void Supervisor::stateReport(const std::shared_ptr<Run>& run, std::string_view rest) {
    const auto f = splitComma(rest);
    if (f.size() >= 3 && f[1] == "RECONNECTING") {
        bool beforeConnected;
        std::int64_t n;
        {
            std::lock_guard lock(mu_);
            beforeConnected = !st_.Since.has_value();
            if (beforeConnected) ++run->retries;
            n = run->retries;
        }
        if (beforeConnected && n >= 3) {
            on(run, Event::GaveUpReconnecting,
               f[2] == "tls-error"
                   ? "falha na negociação TLS com o firewall (certificado recusado ou porta "
                     "errada) — veja o registro"
                   : "não foi possível estabelecer o túnel (" + std::string(f[2]) + ")");
            return;
        }
    }
    if (f.size() < 2) return;
    on(run, reportEvent(f[1]), std::string(f[1]),
       reportFields(f, std::chrono::system_clock::now()));
}

void Supervisor::byteCount(const std::shared_ptr<Run>& run, std::string_view rest) {
    const auto f = splitComma(rest);
    if (f.size() != 2) return;
    const std::int64_t in = parseCount(f[0]);
    const std::int64_t out = parseCount(f[1]);
    on(run, Event::ByteCount, {}, [in, out](Status& s) {
        s.BytesIn = in;
        s.BytesOut = out;
    });
}

Result<void> Supervisor::submitCode(const std::string& newCode) {
    bool waiting;
    std::string u, response;
    std::shared_ptr<Run> run;
    std::optional<Step> given;
    {
        std::lock_guard lock(mu_);
        TRY_VOID(checkCode(creds_.pass, newCode));
        run = run_;
        if (run && run->stopRequested) return {};
        waiting = st_.NeedCode;
        creds_.code = newCode;
        connSecrets_.add(newCode);
        given = transition(run.get(), Event::CodeGiven, {}, [](Status& s) { s.NeedCode = false; });
        response = scrv1(creds_.pass, newCode);
        u = creds_.user;
        if (waiting) creds_.code.clear();
    }
    if (given) perform(run, *given, {});
    if (waiting && run) sendCredentials(*run, u, response);
    return {};
}

}  // namespace tarn::tunnel
