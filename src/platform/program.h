#pragma once
// Other programs: finding them, and running OpenVPN as a hidden child that ends with this
// process.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

// A started child process; its combined standard output and error arrive through one pipe.
struct Child;

// The OpenVPN program's file name: "openvpn.exe" on Windows, "openvpn" elsewhere.
std::string openvpnFileName();

// The program-files folders, in the order they are searched: the values of ProgramW6432,
// ProgramFiles and ProgramFiles(x86) that are set and not empty. The same folder may stand
// twice; on systems that set none of them the list is empty.
std::vector<std::string> programFilesDirs();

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

}  // namespace tarn::platform
