// Other programs on Windows: the search along PATH and the hidden child in its job.

#include "platform/program.h"

#include <algorithm>
#include <cstdint>

#include "platform/cmdline.h"
#include "platform/windows/support.h"

namespace tarn::platform {

namespace {

bool isFile(const std::wstring& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::string openvpnFileName() {
    return "openvpn.exe";
}

std::vector<std::string> openvpnExtraDirs() {
    return {};
}

std::string searchPath(const std::string& name) {
    if (name.empty() || hasNul(name)) return std::string();
    const std::wstring wname = widen(name);
    const bool hasExt = [&] {
        const std::size_t slash = wname.find_last_of(L"\\/:");
        const std::size_t dot = wname.find_last_of(L'.');
        return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
    }();
    // A bare name without an extension is an .exe file; a name with its extension is taken as
    // it is, since a file without ".exe" does not run on its own here.
    auto probe = [&](const std::wstring& candidate) -> std::string {
        const std::wstring file = hasExt ? candidate : candidate + L".exe";
        return isFile(file) ? narrow(file) : std::string();
    };
    // A name with a folder in it is looked at directly. The current folder is never searched
    // for a bare name: a planted program there must not run in place of the real one.
    if (wname.find_first_of(L"\\/:") != std::wstring::npos) return probe(wname);

    const std::wstring path = widen(envOr(L"PATH"));
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        // Entries may be written in quotes ("C:\Program Files\x"); the quotes are not part of
        // the folder's name.
        dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
        if (dir.empty()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
        if (std::string found = probe(dir + wname); !found.empty()) return found;
    }
    return std::string();
}

struct Child {
    HANDLE process = nullptr;
    HANDLE outRead = nullptr;
    // The job that holds the child; closing the last handle to it kills what still runs in it.
    HANDLE job = nullptr;
    DWORD pid = 0;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (outRead != nullptr) ::CloseHandle(outRead);
        if (process != nullptr) ::CloseHandle(process);
        if (job != nullptr) ::CloseHandle(job);
    }
};

namespace {

// A job whose processes are killed when its last handle closes. This process holds the only
// handle (it is not inheritable), so the system closes it when this process ends, however it
// ends, and OpenVPN ends with it.
Result<HANDLE> newKillOnCloseJob() {
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return err(lastError("CreateJobObject"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        const Error e = lastError("SetInformationJobObject");
        ::CloseHandle(job);
        return err(e);
    }
    return job;
}

}  // namespace

Result<std::shared_ptr<Child>> startHidden(const std::string& path,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string cmdText = windowsCommandLine(argv);
    if (path.empty() || hasNul(cmdText)) {
        return err(winError("CreateProcess", path, ERROR_INVALID_PARAMETER));
    }

    // Both ends start uninheritable; only the writing end is then made inheritable, and the
    // handle list below passes exactly it and the null device to the child.
    HANDLE rd = nullptr;
    HANDLE wr = nullptr;
    if (!::CreatePipe(&rd, &wr, nullptr, 0)) return err(lastError("CreatePipe"));
    HandleGuard readEnd(rd);
    HandleGuard writeEnd(wr);
    if (!::SetHandleInformation(wr, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return err(lastError("SetHandleInformation"));
    }
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HandleGuard nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (nul.h == INVALID_HANDLE_VALUE) return err(lastError("CreateFile", "NUL"));

    // The list holds each handle once: standard output and error share the one writing end.
    HANDLE inherited[2] = {nul.h, wr};
    SIZE_T listSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    if (listSize == 0) return err(lastError("InitializeProcThreadAttributeList"));
    std::vector<std::uint64_t> listBuf((listSize + sizeof(std::uint64_t) - 1) /
                                       sizeof(std::uint64_t));
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
        return err(lastError("InitializeProcThreadAttributeList"));
    }
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST l;
        ~ListGuard() { ::DeleteProcThreadAttributeList(l); }
    } listGuard{list};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof(inherited), nullptr, nullptr)) {
        return err(lastError("UpdateProcThreadAttribute"));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = wr;
    si.StartupInfo.hStdError = wr;
    si.lpAttributeList = list;

    HandleGuard job(TRY(newKillOnCloseJob()));

    // The program is named apart from the command line, so no search along PATH or the current
    // folder happens and a path with blanks cannot be read as a shorter program name.
    const std::wstring app = widen(path);
    std::wstring cmdLine = widen(cmdText);  // CreateProcessW may write into this buffer
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts can escape the job first.
    if (!::CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &si.StartupInfo, &pi)) {
        return err(lastError("CreateProcess", path));
    }
    HandleGuard thread(pi.hThread);
    HandleGuard process(pi.hProcess);
    // A child that could outlive this program is not started at all.
    if (!::AssignProcessToJobObject(job.h, pi.hProcess)) {
        const Error e = lastError("AssignProcessToJobObject", path);
        ::TerminateProcess(pi.hProcess, 1);
        return err(e);
    }
    if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
        const Error e = lastError("ResumeThread", path);
        ::TerminateProcess(pi.hProcess, 1);
        return err(e);
    }

    auto child = std::make_shared<Child>();
    child->process = process.release();
    child->job = job.release();
    child->pid = pi.dwProcessId;
    child->outRead = readEnd.release();
    // The child's copies of the writing end and the null device stay open in the child; this
    // process's copies close here, so the output ends when the child does.
    return child;
}

std::shared_ptr<Child> adoptProcess(HANDLE process, DWORD pid) {
    auto child = std::make_shared<Child>();
    child->process = process;
    child->pid = pid;
    return child;
}

long childPid(const Child& c) {
    return static_cast<long>(c.pid);
}

HANDLE childProcess(const Child& c) {
    return c.process;
}

Result<std::size_t> readChildOutput(Child& c, char* buf, std::size_t n) {
    if (n == 0 || c.outRead == nullptr) return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(c.outRead, buf, want, &got, nullptr)) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
            return err(winError("ReadFile", "", e));
        }
        // A successful read of nothing comes from an empty write by the child, not from the
        // end of the output, which shows as a broken pipe.
        if (got > 0) return static_cast<std::size_t>(got);
    }
}

Result<long long> waitChild(Child& c) {
    if (::WaitForSingleObject(c.process, INFINITE) != WAIT_OBJECT_0) {
        return err(lastError("WaitForSingleObject"));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(c.process, &code)) return err(lastError("GetExitCodeProcess"));
    return static_cast<long long>(code);
}

void killChild(Child& c) {
    // The handle keeps the process object alive, so this can never reach another process;
    // after the exit it merely fails.
    ::TerminateProcess(c.process, 1);
}

}  // namespace tarn::platform
