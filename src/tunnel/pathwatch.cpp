#include "tunnel/pathwatch.h"

#include "platform/platform.h"

namespace tarn::tunnel {

namespace {

// More time asleep than this between two looks is a sleep of the machine, not a clock's jitter.
constexpr auto kSleepNoticed = std::chrono::seconds(2);

class SystemSignals final : public PathSignals {
  public:
    explicit SystemSignals(std::shared_ptr<platform::NetworkNotices> n) : n_(std::move(n)) {}
    bool awaitNotice(std::chrono::milliseconds timeout) override {
        return platform::awaitNetworkNotice(*n_, timeout);
    }
    void close() override { platform::closeNetworkNotices(*n_); }
    std::string sourceAddressFor(const std::string& address) override {
        return platform::sourceAddressFor(address);
    }
    std::chrono::milliseconds timeAsleep() override { return platform::timeAsleep(); }

  private:
    std::shared_ptr<platform::NetworkNotices> n_;
};

}  // namespace

Result<std::shared_ptr<PathSignals>> systemPathSignals() {
    auto n = TRY(platform::watchNetwork());
    return std::make_shared<SystemSignals>(std::move(n));
}

void PathWatch::reset() {
    remote_.clear();
    source_.clear();
    asleep_.reset();
}

PathWatch::Change PathWatch::look(const std::string& remote, PathSignals& signals) {
    const auto asleep = signals.timeAsleep();
    const bool resumed = asleep_ && asleep - *asleep_ > kSleepNoticed;
    asleep_ = asleep;
    const std::string source = signals.sourceAddressFor(remote);
    if (remote != remote_) {
        remote_ = remote;
        source_ = source;
        return Change::None;
    }
    if (resumed) {
        if (!source.empty()) source_ = source;
        return Change::Resumed;
    }
    // Without a way to the server nothing can be done yet; what comes back decides.
    if (source.empty() || source == source_) return Change::None;
    source_ = source;
    return Change::Path;
}

}  // namespace tarn::tunnel
