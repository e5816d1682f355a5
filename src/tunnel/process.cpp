// Watching the OpenVPN process and stopping it: its output, its end and its pauses.

#include <optional>

#include "base/lines.h"
#include "tunnel/management.h"
#include "tunnel/supervisor.h"

namespace tarn::tunnel {

namespace {

constexpr std::size_t kMaxOutputLine = 64 * 1024;
constexpr auto kPoliteStop = std::chrono::seconds(8);
// How long the management dialogue of an ended process is given to read what is left and end
// by itself.
constexpr auto kDrainGrace = std::chrono::seconds(2);

}  // namespace

void Supervisor::outputReader(std::shared_ptr<Run> run) {
    // An overlong line is logged in pieces rather than ending the reader: OpenVPN would block on
    // a full pipe once nobody drains it.
    LineSplitter lines(kMaxOutputLine);
    char buf[8192];
    for (;;) {
        auto n = platform::readChildOutput(*run->process, buf, sizeof buf);
        if (!n || *n == 0) break;
        lines.append(std::string_view(buf, *n));
        while (const auto line = lines.next()) log(line->text);
    }
    if (const auto line = lines.rest()) log(line->text);
}

void Supervisor::processWaiter(std::shared_ptr<Run> run, std::string dir) {
    std::optional<Error> outcome;
    if (auto r = platform::waitChild(*run->process); !r) {
        outcome = r.error();
    } else if (*r != 0) {
        outcome = makeError("exit status " + std::to_string(*r));
    }
    run->exited.set();
    run->holdRelease.close();
    std::shared_ptr<PathSignals> signals;
    {
        std::lock_guard lock(mu_);
        signals = run->pathSignals;
    }
    if (signals) signals->close();
    removeDir(dir);
    std::shared_ptr<MgmtConn> c;
    {
        std::lock_guard lock(mu_);
        c = std::move(run->conn);
        run->conn.reset();
    }
    // Nobody writes on the connection any more. OpenVPN's last lines (its FATAL line among them)
    // may still wait to be read: the connection ends with the process, and the dialogue reads
    // them and then ends by itself. Shutting the connection down at once could drop them (on
    // Windows a shut-down socket gives nothing more to read), so that is kept for a connection
    // that something else still holds open, to end the dialogue's blocked read. The final state
    // below is set only after the dialogue, so that no late report of the ended process (its
    // EXITING, say) overwrites that state.
    if (c && !run->dialogueOver.waitFor(kDrainGrace)) platform::socketShutdown(*c->sock);
    run->dialogueOver.wait();
    const auto gone = [](Status& s) {
        s.Detail.clear();
        s.RetryAt.reset();
    };
    std::optional<Step> ended;
    std::string message;
    {
        std::lock_guard lock(mu_);
        run->conn.reset();
        run->recorded = false;
        if (!run->stopRequested && !st_.Since) {
            // OpenVPN ended on its own before the tunnel ever came up: whatever its exit code,
            // nothing was connected.
            message = outcome ? "OpenVPN encerrou: " + outcome->message()
                              : "OpenVPN encerrou antes de conectar";
            ended = transition(run.get(), Event::ExitedBeforeUp, message, gone);
        } else if (outcome) {
            message = "OpenVPN encerrou: " + outcome->message();
            ended = transition(run.get(), Event::ExitedWithError, message, gone);
        } else {
            ended = transition(run.get(), Event::ExitedClean, {}, gone);
        }
        run->done.set();
    }
    if (ended) perform(run, *ended, message);
}

void Supervisor::holdReleaser(std::shared_ptr<Run> run) {
    while (run->holdRelease.wait()) {
        if (!stopping(*run)) sendUnlessPending(*run, "hold release");
    }
}

std::shared_ptr<MgmtConn> Supervisor::markStopping(Run& run) {
    run.stopRequested = true;
    run.holdRelease.cancel();
    if (isCurrent(run)) {
        creds_.pass.clear();
        creds_.code.clear();
    }
    return run.conn;
}

void Supervisor::sendStop(const std::shared_ptr<MgmtConn>& c) {
    // Commands still waiting for their turn are dropped: nothing but the stop goes out now.
    if (c) (void)c->finalCommand("signal SIGTERM");
}

void Supervisor::stop(bool awaitStart) {
    std::shared_ptr<Run> run;
    std::shared_ptr<MgmtConn> c;
    std::optional<Step> asked;
    {
        std::unique_lock lock(mu_);
        // A Connect under way is let finish first, so that the process it starts is stopped
        // too rather than left running with the state "idle".
        if (awaitStart) startCv_.wait(lock, [this] { return !starting_; });
        if (run_ && run_->recorded) {
            run = run_;
            asked = transition(run.get(), Event::StopAsked, {}, {});
            c = markStopping(*run);
        } else {
            asked = transition(nullptr, Event::StopWithoutProcess, {}, {});
        }
    }
    if (asked) perform(run, *asked, {});
    if (!run) return;
    sendStop(c);
    if (!run->done.waitFor(kPoliteStop)) {
        platform::killChild(*run->process);
        run->done.wait();
    }
    on(run, Event::Stopped);
}

}  // namespace tarn::tunnel
