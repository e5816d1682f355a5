// Test helpers on Windows: temporary folders, the environment and child processes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// tlhelp32.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "fixtures.h"
#include "live_process.h"
#include "platform/cmdline.h"

namespace tarn::test {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
};

// A pipe whose end on the child's side is inheritable and whose other end is not.
void makePipe(Handle& childEnd, Handle& ourEnd, bool childReads) {
    HANDLE rd = nullptr;
    HANDLE wr = nullptr;
    if (!::CreatePipe(&rd, &wr, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
    childEnd.h = childReads ? rd : wr;
    ourEnd.h = childReads ? wr : rd;
    ::SetHandleInformation(childEnd.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

// This process's environment with the run's changes, as a block for CreateProcessW. Names are
// compared without regard to case, as Windows does.
std::wstring environmentBlock(const RunOptions& opts) {
    std::vector<std::wstring> entries;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring entry = p;
            // Entries such as "=C:=C:\x" keep the current folder of a drive; their name is
            // what follows the leading '='.
            const std::wstring name = upper(entry.substr(0, entry.find(L'=', 1)));
            bool drop = false;
            for (const auto& u : opts.unsetEnv) drop = drop || upper(widen(u)) == name;
            for (const auto& kv : opts.env) drop = drop || upper(widen(kv.first)) == name;
            if (!drop) entries.push_back(entry);
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& kv : opts.env) entries.push_back(widen(kv.first) + L"=" + widen(kv.second));
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// Standard output is a pipe when CTest runs the tests, and the C library then buffers it in
// blocks: a test that hangs until CTest ends it would take what it printed with it. Unbuffered,
// each line reaches the log as it is written.
[[maybe_unused]] const bool kUnbufferedOutput = [] {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return true;
}();

void drain(HANDLE h, std::string& into) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

bool processGone(long pid) {
    Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    return h.h == nullptr || ::WaitForSingleObject(h.h, 0) == WAIT_OBJECT_0;
}

bool underWine() {
    // Wine's ntdll exports its version; Windows' does not.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("tarntest-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Both the C library's copy of the environment and the system's are changed: the tests read
// the one, the program under test the other.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
    ::SetEnvironmentVariableW(widen(name_).c_str(), value ? widen(*value).c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
    _putenv_s(name_.c_str(), old_ ? old_->c_str() : "");
    ::SetEnvironmentVariableW(widen(name_).c_str(), old_ ? widen(*old_).c_str() : nullptr);
}

namespace {

// The three pipes of a started program, this side's ends.
struct Started {
    Handle process;
    Handle in;
    Handle out;
    Handle err;
    DWORD pid = 0;
    std::string failure;  // why it did not start
};

// Starts `argv` with its standard input, output and error on pipes; exactly the three pipe ends
// are inherited, even while other threads start programs.
Started startPiped(const std::vector<std::string>& argv, const RunOptions& opts, DWORD flags) {
    Started st;
    Handle inChild, outChild, errChild;
    makePipe(inChild, st.in, true);
    makePipe(outChild, st.out, false);
    makePipe(errChild, st.err, false);

    HANDLE inherited[3] = {inChild.h, outChild.h, errChild.h};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint64_t> listBuf(size / sizeof(std::uint64_t) + 1);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
        throw std::runtime_error("process attribute list failed");
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inChild.h;
    si.StartupInfo.hStdOutput = outChild.h;
    si.StartupInfo.hStdError = errChild.h;
    si.lpAttributeList = list;

    std::wstring cmdLine = widen(platform::windowsCommandLine(argv));
    std::wstring env = environmentBlock(opts);
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        ::CreateProcessW(widen(argv.at(0)).c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                         flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                         env.data(), nullptr, &si.StartupInfo, &pi);
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    if (!ok) {
        st.failure = "CreateProcess failed: " + std::to_string(error);
        return st;
    }
    st.process.h = pi.hProcess;
    st.pid = pi.dwProcessId;
    ::CloseHandle(pi.hThread);
    return st;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
    Started st = startPiped(argv, opts, CREATE_NO_WINDOW);
    ProcessResult r;
    if (st.process.h == nullptr) {
        r.err = st.failure;
        return r;
    }

    // The input goes in on its own thread so that a child that writes before it reads never
    // deadlocks against us.
    std::thread writer([h = st.in.h, input = opts.input] {
        std::size_t off = 0;
        while (off < input.size()) {
            DWORD n = 0;
            const DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(input.size() - off, 65536));
            if (!::WriteFile(h, input.data() + off, chunk, &n, nullptr) || n == 0) break;
            off += n;
        }
        ::CloseHandle(h);
    });
    st.in.h = nullptr;  // closed by the writer
    std::thread outReader([&] { drain(st.out.h, r.out); });
    std::thread errReader([&] { drain(st.err.h, r.err); });

    const auto ms = std::clamp<long long>(opts.timeout.count(), 0, INFINITE - 1);
    const bool timedOut =
        ::WaitForSingleObject(st.process.h, static_cast<DWORD>(ms)) != WAIT_OBJECT_0;
    if (timedOut) {
        ::TerminateProcess(st.process.h, 1);
        ::WaitForSingleObject(st.process.h, INFINITE);
    }
    // A program that the killed child left running may still hold the pipes.
    if (timedOut) {
        ::CancelIoEx(st.out.h, nullptr);
        ::CancelIoEx(st.err.h, nullptr);
    }
    outReader.join();
    errReader.join();
    writer.join();
    DWORD code = 0;
    ::GetExitCodeProcess(st.process.h, &code);
    r.exitCode = timedOut ? -1 : static_cast<int>(code);
    return r;
}

struct LiveProcess::State {
    Started st;
    mutable std::mutex mu;
    std::string out;
    std::string err;
    std::thread outReader;
    std::thread errReader;

    void collect(HANDLE h, std::string State::*into) {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard lock(mu);
            (this->*into).append(buf, n);
        }
    }
};

LiveProcess::LiveProcess(const std::vector<std::string>& argv, const RunOptions& opts,
                         bool newGroup)
    : s_(std::make_unique<State>()) {
    s_->st = startPiped(argv, opts, CREATE_NO_WINDOW | (newGroup ? CREATE_NEW_PROCESS_GROUP : 0));
    if (!started()) {
        s_->err = s_->st.failure;
        return;
    }
    s_->outReader = std::thread([this] { s_->collect(s_->st.out.h, &State::out); });
    s_->errReader = std::thread([this] { s_->collect(s_->st.err.h, &State::err); });
    write(opts.input);
}

LiveProcess::~LiveProcess() {
    if (!started()) return;
    kill();
    // Ended before the test goes on, so that the next test never meets it, nor what it started
    // and its end takes along.
    ::WaitForSingleObject(s_->st.process.h, 10000);
    s_->st.in.reset();
    // A program that the killed one left running may still hold the pipes.
    ::CancelIoEx(s_->st.out.h, nullptr);
    ::CancelIoEx(s_->st.err.h, nullptr);
    s_->outReader.join();
    s_->errReader.join();
}

bool LiveProcess::started() const {
    return s_->st.process.h != nullptr;
}

long LiveProcess::pid() const {
    return static_cast<long>(s_->st.pid);
}

std::string LiveProcess::out() const {
    std::lock_guard lock(s_->mu);
    return s_->out;
}

std::string LiveProcess::err() const {
    std::lock_guard lock(s_->mu);
    return s_->err;
}

bool LiveProcess::waitOut(const std::string& text, std::chrono::milliseconds deadline) {
    return waitFor(
               [&] {
                   return out().find(text) != std::string::npos ||
                          (started() &&
                           ::WaitForSingleObject(s_->st.process.h, 0) == WAIT_OBJECT_0);
               },
               deadline) &&
           out().find(text) != std::string::npos;
}

void LiveProcess::write(const std::string& text) {
    std::size_t off = 0;
    while (s_->st.in.h != nullptr && off < text.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - off, 65536));
        if (!::WriteFile(s_->st.in.h, text.data() + off, chunk, &n, nullptr) || n == 0) break;
        off += n;
    }
}

unsigned long LiveProcess::ctrlBreak() {
    return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, s_->st.pid) ? 0 : ::GetLastError();
}

void LiveProcess::kill() {
    if (started()) ::TerminateProcess(s_->st.process.h, 137);
}

std::optional<long> LiveProcess::wait(std::chrono::milliseconds deadline) {
    if (!started()) return std::nullopt;
    const auto ms = std::clamp<long long>(deadline.count(), 0, INFINITE - 1);
    if (::WaitForSingleObject(s_->st.process.h, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(s_->st.process.h, &code);
    return static_cast<long>(code);
}

std::vector<long> childrenNamed(long parent, const std::string& exeName) {
    std::vector<long> found;
    Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snap.h == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap.h, &e); more; more = ::Process32NextW(snap.h, &e)) {
        if (static_cast<long>(e.th32ParentProcessID) == parent &&
            upper(e.szExeFile) == upper(widen(exeName))) {
            found.push_back(static_cast<long>(e.th32ProcessID));
        }
    }
    return found;
}

}  // namespace tarn::test
