#pragma once
// What the topics of the POSIX half share: errors from errno, the environment, whole writes
// and the start of helper programs.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

// An error named after the failing call and its subject, with the system's own text.
Error sysError(const std::string& call, const std::string& subject, int errnum);

// The value of the environment variable `name`; empty when it is unset.
std::string envOr(const char* name);

// Writes all of `data` to `fd`; false, with errno set, when a write fails.
bool writeAll(int fd, std::string_view data);

// replaceFileAtomic, with the new file given `mode` (files.cpp).
Result<void> replaceAtomic(const std::string& path, std::string_view data, mode_t mode);

// The program and its arguments as the null-terminated list that exec takes; `storage` keeps
// the texts.
std::vector<char*> execArgs(const std::string& path, const std::vector<std::string>& args,
                            std::vector<std::string>& storage);

// Spawns a program with the given descriptors for standard input, output and error (-1 keeps
// the parent's). posix_spawn is safe in a threaded process, unlike fork followed by work.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, bool usePath,
                    int in, int out, int errFd);

// Reaps a detached helper program in the background so that it leaves no zombie.
void reapLater(pid_t pid);

}  // namespace tarn::platform
