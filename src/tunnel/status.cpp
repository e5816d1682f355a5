/*
 * Turns a status record into the JSON text that front ends receive, and points in time into
 * local-time strings. Each formatted time except the fixed zero time gets its calendar fields from
 * localClock, which makes the one call into the platform's conversion. statusJson only serialises
 * the object that toJsonOut builds, so both forms of the answer agree.
 */
#include "tunnel/status.h"

#include <cstdio>
#include <ctime>

#include "base/json.h"
#include "platform/platform.h"

namespace tarn::tunnel {

LocalClock localClock(std::time_t t) {
    LocalClock c;
    // NOTE: the C++20 time-zone database is not available with this toolchain, so the local
    // offset comes from the C library's reentrant conversion on each system.
    const std::tm tm = platform::localTime(t, c.offsetSeconds);
    // std::tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2.
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    return c;
}

std::string formatRFC3339(const std::optional<std::chrono::system_clock::time_point>& t) {
    if (!t) return "0001-01-01T00:00:00Z";
    using namespace std::chrono;
    // floor rounds towards the past, so the remainder is never negative, even before 1970: -0.25 s
    // splits into second -1 and 750000000 ns.
    const auto secs = floor<seconds>(*t);
    const auto nanos = duration_cast<nanoseconds>(*t - secs).count();
    const LocalClock c = localClock(system_clock::to_time_t(secs));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    std::string out = buf;
    if (nanos != 0) {
        // The padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000" and is
        // trimmed to "05". As nanos is not zero, the trimming stops at some digit.
        std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    if (c.offsetSeconds == 0) return out + "Z";
    // The sign is taken off before dividing: -12600 gives 3 hours and 30 minutes, written
    // "-03:30".
    const long off = c.offsetSeconds < 0 ? -c.offsetSeconds : c.offsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", c.offsetSeconds < 0 ? '-' : '+', off / 3600,
                  (off / 60) % 60);
    out += buf;
    return out;
}

std::string timeOfDay(std::time_t t) {
    const LocalClock c = localClock(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    return buf;
}

JsonOut toJsonOut(const Status& s) {
    JsonOut v = JsonOut::object();
    v["state"] = stateName(s.State);
    v["detail"] = s.Detail;
    v["gateway"] = s.Gateway;
    v["local_ip"] = s.LocalIP;
    v["remote"] = s.Remote;
    v["bytes_in"] = s.BytesIn;
    v["bytes_out"] = s.BytesOut;
    v["since"] = formatRFC3339(s.Since);
    v["need_code"] = s.NeedCode;
    v["last_error"] = s.LastError;
    if (s.RetryAt) v["retry_at"] = formatRFC3339(s.RetryAt);
    return v;
}

std::string statusJson(const Status& s) {
    return jsonText(toJsonOut(s));
}

}  // namespace tarn::tunnel
