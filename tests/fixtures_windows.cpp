// Test helpers on Windows: temporary folders, the environment and child processes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "fixtures.h"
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

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
    Handle inChild, inOurs, outChild, outOurs, errChild, errOurs;
    makePipe(inChild, inOurs, true);
    makePipe(outChild, outOurs, false);
    makePipe(errChild, errOurs, false);

    // Exactly the three pipe ends are inherited, even while other threads start programs.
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
    const BOOL started = ::CreateProcessW(
        widen(argv.at(0)).c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
        nullptr, &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(list);
    inChild.reset();
    outChild.reset();
    errChild.reset();
    ProcessResult r;
    if (!started) {
        r.err = "CreateProcess failed: " + std::to_string(::GetLastError());
        return r;
    }
    Handle process(pi.hProcess);
    ::CloseHandle(pi.hThread);

    // The input goes in on its own thread so that a child that writes before it reads never
    // deadlocks against us.
    std::thread writer([h = inOurs.h, input = opts.input] {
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
    inOurs.h = nullptr;  // closed by the writer
    std::thread outReader([&] { drain(outOurs.h, r.out); });
    std::thread errReader([&] { drain(errOurs.h, r.err); });

    const auto ms = std::clamp<long long>(opts.timeout.count(), 0, INFINITE - 1);
    const bool timedOut = ::WaitForSingleObject(process.h, static_cast<DWORD>(ms)) != WAIT_OBJECT_0;
    if (timedOut) {
        ::TerminateProcess(process.h, 1);
        ::WaitForSingleObject(process.h, INFINITE);
    }
    // A program that the killed child left running may still hold the pipes.
    if (timedOut) {
        ::CancelIoEx(outOurs.h, nullptr);
        ::CancelIoEx(errOurs.h, nullptr);
    }
    outReader.join();
    errReader.join();
    writer.join();
    DWORD code = 0;
    ::GetExitCodeProcess(process.h, &code);
    r.exitCode = timedOut ? -1 : static_cast<int>(code);
    return r;
}

}  // namespace tarn::test
