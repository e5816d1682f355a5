#pragma once
// The tunnel's observable status: a plain record that front ends copy and send as JSON.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/json.h"
#include "tunnel/states.h"

namespace tarn::tunnel {

// The status of one Tunnel. `Since` empty stands for the zero time (no CONNECTED report yet).
struct Status {
    tunnel::State State = tunnel::State::Idle;
    std::string Detail;
    std::string Gateway;
    std::string LocalIP;
    std::string Remote;
    std::int64_t BytesIn = 0;
    std::int64_t BytesOut = 0;
    std::optional<std::chrono::system_clock::time_point> Since;
    bool NeedCode = false;
    std::string LastError;
    // While OpenVPN waits before its next attempt to reach the server: when that attempt goes.
    std::optional<std::chrono::system_clock::time_point> RetryAt;
};

// The JSON object with the ten members in their fixed order, all always present, and after them
// "retry_at" while a next attempt is awaited.
std::string statusJson(const Status& s);
// The same object as a value, for answers that hold it.
JsonOut toJsonOut(const Status& s);

// RFC 3339 in local time with its offset ("Z" at offset zero) and a fraction of up to nine
// digits without trailing zeros; the zero time is "0001-01-01T00:00:00Z".
std::string formatRFC3339(const std::optional<std::chrono::system_clock::time_point>& t);

// The local date and time of day of `t`, with the local offset from UTC in seconds.
struct LocalClock {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    long offsetSeconds = 0;
};
LocalClock localClock(std::time_t t);
// The local time of day of `t` as "hh:mm:ss".
std::string timeOfDay(std::time_t t);

}  // namespace tarn::tunnel
