#include "tunnel/tunnel.h"

#include "tunnel/supervisor.h"

namespace tarn::tunnel {

Tunnel::Tunnel() : sup_(std::make_unique<Supervisor>()) {}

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
    std::lock_guard lock(sup_->mu);
    return sup_->st;
}

std::vector<std::string> Tunnel::Logs() const {
    std::lock_guard lock(sup_->mu);
    return sup_->logs.lines();
}

CountedLogs Tunnel::LogsCounted() const {
    std::lock_guard lock(sup_->mu);
    return CountedLogs{sup_->logs.lines(), sup_->logs.total()};
}

void Tunnel::log(std::string_view line) {
    sup_->log(line);
}

void Supervisor::close() {
    stop(true);
    std::vector<std::thread> old;
    {
        std::lock_guard lock(mu);
        old.swap(tasks);
    }
    joinTasks(std::move(old));
}

void Supervisor::joinTasks(std::vector<std::thread> old) {
    for (auto& t : old) {
        if (t.joinable()) t.join();
    }
}

void Supervisor::log(std::string_view line) {
    std::lock_guard lock(mu);
    logs.append(line, std::chrono::system_clock::now());
}

void Supervisor::set(const std::function<void(tunnel::Status&)>& change) {
    std::lock_guard lock(mu);
    change(st);
}

void Supervisor::fail(const Error& e) {
    set([&](tunnel::Status& s) {
        s.State = kError;
        s.LastError = e.message();
    });
    log("erro: " + e.message());
}

}  // namespace tarn::tunnel
