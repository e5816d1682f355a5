// Owner marks and ownership on Linux and other POSIX systems.

#include "platform/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

#include "platform/shared.h"

namespace tarn::platform {

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses and so ends at the last ")". Empty, with `errnum` set, when it cannot be read.
std::vector<std::string> procStatFields(long pid, int& errnum) {
    errnum = 0;
    const std::string file = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errnum = errno;
        return {};
    }
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    errnum = n < 0 ? errno : 0;
    ::close(fd);
    if (n <= 0) return {};
    const std::string text(buf, static_cast<std::size_t>(n));
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// The mark from the stat fields: the state is the first field after the name, the start time
// (clock ticks since boot) the twentieth.
std::string markFromStat(long pid, const std::vector<std::string>& f) {
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return {};
    return markText(pid, f[19]);
}

}  // namespace

std::string ownerMark() {
    return processMark(static_cast<long>(::getpid()));
}

std::string processMark(long pid) {
    if (pid <= 0) return {};
    int errnum = 0;
    return markFromStat(pid, procStatFields(pid, errnum));
}

bool markRunning(std::string_view mark) {
    const auto id = markPid(mark);
    // An id beyond pid_t's range would turn negative and name a process group.
    if (!id || *id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return true;
    const long pid = static_cast<long>(*id);
    int errnum = 0;
    const auto fields = procStatFields(pid, errnum);
    if (fields.empty()) {
        const bool procWorks = ::access("/proc/self/stat", R_OK) == 0;
        if (procWorks && (errnum == ENOENT || errnum == ESRCH)) return false;
        // Without /proc the start time is unknown: whether some process has the id is all
        // that can be told, and such a process is given the benefit of the doubt.
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
    return markFromStat(pid, fields) == mark;
}

bool ownedByCurrentUser(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
    return st.st_uid == ::geteuid();
}

}  // namespace tarn::platform
