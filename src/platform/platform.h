#pragma once
// The thin layer over the operating system. posix.cpp implements it for Linux and the other
// POSIX systems; windows.cpp with the Win32 calls. CMake picks one of the two.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

// A started child process; its combined standard output and error arrive through one pipe.
struct Child;
// A TCP connection. Shutting it down wakes a blocked reader; the descriptor is released when
// the last owner lets go, so a reader on another thread never reads a reused descriptor.
struct Socket;

// Process-wide start-up settings: on POSIX a write to a closed pipe becomes an error instead of
// ending the process, so that failed writes to standard output are simply ignored.
void processStartup();

// Raises this process's limit of open descriptors to what it may have (POSIX: the soft limit of
// RLIMIT_NOFILE to the hard one, at most kDescriptorCeiling) and gives the limit in force.
// Windows bounds no process's sockets this way: kDescriptorCeiling.
constexpr long kDescriptorCeiling = 8192;
long raiseDescriptorLimit();

// --- Rights and relaunch ---------------------------------------------------------------

// Windows: IsUserAnAdmin. POSIX: the effective user id is 0.
bool isUserAnAdmin();

// Full path of the running executable; empty when it cannot be determined.
std::string executablePath();

// Starts an elevated copy of `exe` with `args`, working folder `dir`, without waiting for it.
// True when the copy was started. Windows: ShellExecuteW "runas" with the arguments quoted by
// the command-line rules. POSIX: pkexec, when it is on PATH.
bool relaunchElevated(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& dir);

// --- Time ---------------------------------------------------------------------------------

// The local calendar time of `t`, with the local offset from UTC at that moment in seconds
// stored in `offsetSeconds`.
std::tm localTime(std::time_t t, long& offsetSeconds);

// --- Files and folders ------------------------------------------------------------------

// The per-user configuration folder; empty when the platform has none. Windows: APPDATA.
// POSIX: XDG_CONFIG_HOME, else $HOME/.config.
std::string userConfigDir();

// Creates a folder with its missing parents, owner-only (0700). An existing folder that belongs
// to the current user is narrowed to owner-only (POSIX: mode 0700; Windows: the owner-only access
// list of makeTempDir); one that belongs to someone else is refused with an error that says so.
// Existing parents are left as they are.
Result<void> makePrivateDir(const std::string& path);

// Creates or truncates a file with owner-only permissions (0600) and writes `data`.
Result<void> writePrivateFile(const std::string& path, std::string_view data);

// The contents of the regular file `path`, at most `limit` bytes; nothing when no such file
// exists. A link, a folder, a device, a pipe or a larger file is not read (nor waited on) and
// gives an error that says what it is. POSIX: opened without following a link and without
// blocking; Windows: a reparse point is opened as itself and refused.
Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t limit);

// The administrator's preset for every user of the machine. Windows: "Tarnwick VPN\preset.json"
// in the common application-data folder (ProgramData), empty when the system names none. POSIX:
// /etc/tarnwick-vpn/preset.json.
std::string presetFile();

// readRegularFile for a file that only administrators may change: nothing when no such file
// exists; an error that says why when the file or its folder could be changed by anyone else,
// or the folder is a link. POSIX: both belong to root and neither is writable by its group or
// by others. Windows: the owner of each is the Administrators group, the system or the user this
// process runs as, and their access lists let no one else write, delete or change the list.
// That user is trusted because the file then gives them nothing that their own settings do not.
Result<std::optional<std::string>> readAdminFile(const std::string& path, std::size_t limit);

// Replaces `path` atomically with `data`: a temporary file beside it, owner-only, flushed to
// disk and renamed over the old one. The temporary file is named ".", the file's name, ".tmp-",
// this process's owner mark, a dash and a unique part.
Result<void> replaceFileAtomic(const std::string& path, std::string_view data);

// A new uniquely named folder, owner-only, in the system's temporary folder: its name is
// `prefix`, this process's owner mark, a dash and a unique part.
Result<std::string> makeTempDir(const std::string& prefix);

// The system's folder for temporary files.
std::string tempDir();

// The DER encodings of the root certificates that the system trusts, for a verifier that
// cannot read the system's store itself (Windows: the ROOT store). Empty on POSIX, where
// OpenSSL's default locations, which honour SSL_CERT_FILE and SSL_CERT_DIR, are the store.
std::vector<std::string> systemRootCertificates();

// --- What ended processes left behind ------------------------------------------------------

// This process's owner mark, "<id>-<start time>". It goes into the names of the folders and
// files that the process makes in shared places, so that what a crashed process left can be
// told from what a running one uses, even after the process id has been reused.
std::string ownerMark();

// The owner mark of the running process `pid`; empty when no such process runs. A process that
// has ended but was not reaped yet counts as ended. Linux: the start time from /proc. Windows:
// the creation time.
std::string processMark(long pid);

// Whether the process that `mark` names still runs; true as well when that cannot be told, so
// that a running process's files are never taken for leftovers.
bool markRunning(std::string_view mark);

// Whether `path` itself, never the target of a link, is a folder or a regular file that
// belongs to the user this process runs as (POSIX: the effective user id; Windows: the
// token's user or its default owner).
bool ownedByCurrentUser(const std::string& path);

// Removes the entries of `dir` named `prefix`, an owner mark, a dash and anything, whose mark
// names a process that no longer runs and which belong to the current user. Names without a
// mark, and anything that cannot be removed, are left alone.
void removeAbandoned(const std::string& dir, const std::string& prefix);

// --- Programs ---------------------------------------------------------------------------

// The OpenVPN program's file name: "openvpn.exe" on Windows, "openvpn" elsewhere.
std::string openvpnFileName();

// Places to look for OpenVPN after the program-files and executable folders: none on
// Windows; /usr/sbin and /usr/local/sbin on POSIX.
std::vector<std::string> openvpnExtraDirs();

// The platform's program search along PATH; empty when not found.
std::string searchPath(const std::string& name);

// Starts `path` with `args` as a hidden child: standard input from the null device, standard
// output and error into one pipe, no console window, out of reach of the terminal's or
// console's signals. The child ends when this process ends, however it ends: Windows puts it
// in a job that kills its processes when the job's last handle closes; Linux gives it a
// parent-death signal (SIGKILL) and its own session.
Result<std::shared_ptr<Child>> startHidden(const std::string& path,
                                           const std::vector<std::string>& args);

long childPid(const Child& c);

// Reads from the child's output pipe; 0 at the end of the output.
Result<std::size_t> readChildOutput(Child& c, char* buf, std::size_t n);

// Waits for the child to end and gives its exit code (on Windows the full unsigned 32-bit
// code, so a crash status reads as the system reports it). Call from one thread only.
Result<long long> waitChild(Child& c);

// Stops the child at once (SIGKILL, TerminateProcess); harmless once it has ended.
void killChild(Child& c);

// Starts the system's handler for a page address without waiting. Windows: rundll32
// url.dll,FileProtocolHandler with the address. POSIX: every local user can read a process's
// arguments, so xdg-open is given an owner-only page "open.html" in `privateDir` (made 0700 when
// missing) that sends the browser on to the address.
Result<void> openBrowser(const std::string& url, const std::string& privateDir);

// Removes what openBrowser left in `privateDir`: open.html on POSIX, nothing on Windows.
void forgetBrowserPage(const std::string& privateDir);

// --- TCP on the loopback --------------------------------------------------------------------

Result<std::shared_ptr<Socket>> tcpConnect(const std::string& host, int port,
                                           std::chrono::milliseconds timeout);

// Writes all bytes; writes from different threads are serialised, so each call goes out whole.
Result<void> socketWrite(Socket& s, std::string_view data);

// Reads up to n bytes; 0 when the peer has closed or the socket was shut down.
Result<std::size_t> socketRead(Socket& s, char* buf, std::size_t n);

// Has the system acknowledge what arrives on `s` at once instead of delaying the acknowledgement
// in the hope of sending it along with data. A peer that writes one answer in several small
// writes holds each later write until the earlier is acknowledged (Nagle), so with delayed
// acknowledgements every such answer waits for the delay timer (40 ms on Linux, up to 200 ms on
// Windows). Linux: TCP_QUICKACK, which the kernel drops again by itself, so this is called after
// every read. Windows: an acknowledgement frequency of 1, set once for the socket's life (from
// Windows 10 1703). Where the system offers neither (Wine), nothing changes.
void acknowledgeAtOnce(Socket& s);

// Waits until the socket has bytes to read or the peer has closed it: true then, false when
// `timeout` passes first (poll on POSIX, WSAPoll on Windows).
Result<bool> socketReadable(Socket& s, std::chrono::milliseconds timeout);

// Whether the peer has closed the connection and no byte is left to read; looks without taking
// anything and without waiting.
bool socketAtEnd(Socket& s);

// Ends both directions; a blocked socketRead returns.
void socketShutdown(Socket& s);

// Keeps a socket that a library opened from being inherited by child processes (close-on-exec;
// not inheritable on Windows). `s` is the native socket: a descriptor or a SOCKET.
void keepFromChildren(std::uintptr_t s);

// A TCP port on 127.0.0.1 that was free a moment ago (listen on port 0, read, close).
Result<int> freePort();

// Who holds the far end of the loopback connection `s` (the socket that accepted it),
// measured against the child process `c`. This names the process that actually took the
// connection, not merely one that listens on the port. Unknown while the system cannot tell
// yet: the connection still waits in the listener's queue, or the child has not taken it.
enum class PeerHolder { Process, Other, Unknown };
Result<PeerHolder> peerHolder(Socket& s, const Child& c);

// --- Console ------------------------------------------------------------------------------

bool stdinIsTerminal();

// Switches echo of standard input off until the returned guard is dropped.
class EchoGuard {
  public:
    EchoGuard();
    ~EchoGuard();
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Restores echo if a guard is active; for the interrupt path.
void restoreEcho();

// Delivers the interrupt (2) and termination (15) signals through a queue of one slot: a signal
// that arrives while one waits is dropped. Windows: Ctrl+C and Ctrl+Break as 2, closing the
// console, logging off and shutting down as 15. POSIX: SIGINT as 2; SIGTERM and SIGHUP (the
// terminal was closed) as 15.
void subscribeSignals();

// Waits up to `timeout` for a signal; gives its number, or 0 after the timeout. POSIX: a thread
// that holds the signals (holdSignals) takes one that waits straight from the system; any other
// takes what the handler of subscribeSignals queued.
int waitSignal(std::chrono::milliseconds timeout);

// POSIX: keeps the interrupt, termination and hang-up signals from the calling thread and every
// thread it starts afterwards; one that comes waits until waitSignal takes it, so no handler runs
// on a thread that is blocked elsewhere or cannot run it yet. Windows: nothing to do; console
// events come on a thread of their own.
void holdSignals();

}  // namespace tarn::platform
