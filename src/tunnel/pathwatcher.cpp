// The supervisor's task that watches the path to the server while the tunnel is up.

#include "tunnel/supervisor.h"

namespace tarn::tunnel {

namespace {

// How often the watch looks without a notice: a resume from sleep sends none.
constexpr auto kLookEvery = std::chrono::seconds(2);

}  // namespace

void Supervisor::pathWatcher(std::shared_ptr<Run> run) {
    auto made = pathSignals_ ? pathSignals_() : systemPathSignals();
    if (!made) {
        log("sem acompanhamento da rede (" + made.error().message() +
            "); o OpenVPN percebe sozinho quando o caminho cai");
        return;
    }
    const auto signals = *made;
    {
        std::lock_guard lock(mu_);
        run->pathSignals = signals;
    }
    // The process waiter closes what it finds; what it could not find yet is closed here.
    if (run->exited.isSet()) signals->close();
    PathWatch watch;
    for (;;) {
        (void)signals->awaitNotice(kLookEvery);
        if (run->exited.isSet()) return;
        std::string remote;
        bool active;
        {
            std::lock_guard lock(mu_);
            if (!isCurrent(*run) || run->stopRequested) return;
            active = st_.State == State::Connected || st_.State == State::Reconnecting;
            remote = st_.Remote;
        }
        if (!active || remote.empty()) {
            watch.reset();
            continue;
        }
        if (const auto change = watch.look(remote, *signals); change != PathWatch::Change::None) {
            pathChanged(*run, change, watch.source());
        }
    }
}

void Supervisor::pathChanged(Run& run, PathWatch::Change change, const std::string& source) {
    bool waiting;
    {
        std::lock_guard lock(mu_);
        waiting = st_.RetryAt.has_value();
    }
    log(change == PathWatch::Change::Resumed
            ? "o computador voltou da suspensão: o túnel é refeito agora"
            : "a rede mudou (o firewall agora é alcançado a partir de " + source +
                  "): o túnel é refeito agora");
    // OpenVPN waiting out its pause before the next attempt tries at once instead; one that
    // is up or trying starts over.
    if (waiting) {
        run.holdRelease.set(Alarm::Clock::now());
    } else {
        send(run, "signal SIGUSR1");
    }
}

}  // namespace tarn::tunnel
