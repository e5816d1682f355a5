#include "tunnel/tunnel.h"

namespace tarn::tunnel {

Tunnel::Tunnel() = default;

Tunnel::~Tunnel() {
    Disconnect();
    std::vector<std::thread> old;
    {
        std::lock_guard lock(mu);
        old.swap(tasks);
    }
    joinTasks(std::move(old));
}

void Tunnel::joinTasks(std::vector<std::thread> old) {
    for (auto& t : old) {
        if (t.joinable()) t.join();
    }
}

tunnel::Status Tunnel::Status() const {
    std::lock_guard lock(mu);
    return st;
}

std::vector<std::string> Tunnel::Logs() const {
    std::lock_guard lock(mu);
    return logs.lines();
}

CountedLogs Tunnel::LogsCounted() const {
    std::lock_guard lock(mu);
    return CountedLogs{logs.lines(), logs.total()};
}

void Tunnel::log(std::string_view line) {
    std::lock_guard lock(mu);
    logs.append(line, std::chrono::system_clock::now());
}

void Tunnel::set(const std::function<void(tunnel::Status&)>& change) {
    std::lock_guard lock(mu);
    change(st);
}

void Tunnel::fail(const Error& e) {
    set([&](tunnel::Status& s) {
        s.State = kError;
        s.LastError = e.message();
    });
    log("erro: " + e.message());
}

}  // namespace tarn::tunnel
