#pragma once
// What ended processes left behind: owner marks in the names of what a process makes in shared
// places, and the removal of what no running process owns any more.

#include <string>
#include <string_view>

namespace tarn::platform {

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

}  // namespace tarn::platform
