/*
 * Forwards the public Tunnel calls to the Supervisor it owns, and holds the Supervisor's handling
 * of events, its readers and its shutdown. An event enters through on, which runs transition under
 * the mutex and perform after releasing it, because perform takes the same mutex to log and to
 * mark a stop. Readers return copies made under that mutex.
 */
#include "tunnel/tunnel.h"

#include "base/redact.h"
#include "tunnel/management.h"
#include "tunnel/supervisor.h"

namespace tarn::tunnel {

Tunnel::Tunnel() : sup_(std::make_unique<Supervisor>()) {}

// The tasks work on the supervisor's members, so they are stopped and joined before sup_ destroys
// it.
Tunnel::~Tunnel() {
    sup_->close();
}

Result<void> Tunnel::Connect(const std::string& gateway, const std::string& profile,
                             const Credentials& creds, bool mfa,
                             const std::vector<std::string>& removals) {
    return sup_->connect(gateway, profile, creds, mfa, removals);
}

void Tunnel::Disconnect() {
    sup_->stop(true);
}

Result<void> Tunnel::SubmitCode(const std::string& code) {
    return sup_->submitCode(code);
}

tunnel::Status Tunnel::Status() const {
    return sup_->status();
}

std::vector<std::string> Tunnel::Logs() const {
    return sup_->logs().lines;
}

CountedLogs Tunnel::LogsCounted() const {
    return sup_->logs();
}

tunnel::Diagnostics Tunnel::Diagnostics() const {
    return sup_->diagnostics();
}

void Tunnel::log(std::string_view line) {
    sup_->log(line);
}

void Supervisor::close() {
    // The stop precedes the join because tasks such as holdReleaser run until the process ends.
    stop(true);
    std::vector<std::thread> old;
    {
        std::lock_guard lock(mu_);
        // The threads are taken out under the lock but joined without it: a task that needs mu_ to
        // finish would otherwise wait for the joiner, and the joiner for it.
        old.swap(tasks_);
    }
    joinTasks(std::move(old));
}

void Supervisor::joinTasks(std::vector<std::thread> old) {
    for (auto& t : old) {
        if (t.joinable()) t.join();
    }
}

tunnel::Status Supervisor::status() const {
    std::lock_guard lock(mu_);
    return st_;
}

CountedLogs Supervisor::logs() const {
    std::lock_guard lock(mu_);
    // One lock covers both reads, so the total belongs to exactly these lines.
    return CountedLogs{logs_.lines(), logs_.total()};
}

tunnel::Diagnostics Supervisor::diagnostics() const {
    tunnel::Diagnostics d;
    Secrets secrets;
    {
        std::lock_guard lock(mu_);
        d.status = st_;
        d.changes = history_.list();
        d.log = logs_.lines();
        d.profile = profile_;
        // Copied in the same locked block as the texts, so the secrets are those of the connection
        // the texts came from. The scrubbing then works on the copies without holding up the
        // tasks.
        secrets = connSecrets_;
    }
    // The state changes were cleaned as they were recorded, with the secrets of their own
    // connection. Secrets known by their form are the report's to find: a block spread over
    // several log lines is found only in the whole log.
    d.status.Detail = secrets.scrub(d.status.Detail);
    d.status.LastError = secrets.scrub(d.status.LastError);
    for (auto& line : d.log) line = secrets.scrub(line);
    d.profile = secrets.scrub(d.profile);
    d.secrets = std::move(secrets);
    return d;
}

void Supervisor::log(std::string_view line) {
    std::lock_guard lock(mu_);
    logs_.append(line, std::chrono::system_clock::now());
}

// Reads run_ without locking, so the caller must hold mu_, as on does around transition.
bool Supervisor::isCurrent(const Run& run) const {
    return run_.get() == &run;
}

std::optional<Step> Supervisor::transition(const Run* run, Event e, const std::string& message,
                                           const Fields& report) {
    if (run != nullptr && !isCurrent(*run)) return std::nullopt;
    const Step step = next(st_.State, e);
    // The old state and detail are saved before report runs, since it may overwrite all of st_.
    const State before = st_.State;
    std::string detailBefore = st_.Detail;
    // The fields first: the reset of a Connect replaces the whole status.
    if (step.applyReport && report) report(st_);
    st_.State = step.next;
    if (step.recordError) st_.LastError = message;
    // Only a changed state or detail makes an entry. A byte count that leaves the detail alone
    // adds none, nor does a second Fail in "error", though it replaces LastError.
    if (st_.State != before || st_.Detail != detailBefore) {
        // Kept across connections, so cleaned now, while this connection's secrets are known.
        history_.add(
            {std::chrono::system_clock::now(), st_.State, connSecrets_.scrub(st_.Detail), e});
    }
    return step;
}

void Supervisor::perform(const std::shared_ptr<Run>& run, const Step& step,
                         const std::string& message) {
    if (step.logError) log("erro: " + message);
    if (step.ignoredReport) {
        log("estado " + message + " informado durante o encerramento; ignorado");
    }
    // Without a run there is no connection or process to act on, so such an event can only log.
    if (!run) return;
    if (step.sendStop) {
        std::shared_ptr<MgmtConn> c;
        {
            std::lock_guard lock(mu_);
            c = markStopping(*run);
        }
        // Sent after the lock is released; c is null while the run has no management connection
        // yet.
        sendStop(c);
    }
    if (step.killProcess && run->process) platform::killChild(*run->process);
}

void Supervisor::on(const std::shared_ptr<Run>& run, Event e, const std::string& message,
                    const Fields& report) {
    std::optional<Step> step;
    {
        std::lock_guard lock(mu_);
        step = transition(run.get(), e, message, report);
    }
    // An event of an earlier run yields no step, so it neither logs nor stops anything.
    if (step) perform(run, *step, message);
}

// With a null run the failure skips the check for the current run and counts against whatever
// state the tunnel is in.
void Supervisor::fail(const Error& e) {
    failRun(nullptr, e);
}

// Unlike fail, this is dropped whole, log line included, once another run has become current.
void Supervisor::failRun(const std::shared_ptr<Run>& run, const Error& e) {
    on(run, Event::Fail, e.message());
}

}  // namespace tarn::tunnel
