// The folder that holds the UUCP lock files and the waiting lines, shared by every user of the host.
#pragma once

#ifndef _WIN32
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace pelloran {

// The environment variable that names the folder of UUCP lock files.
inline constexpr char lock_dir_variable[] = "PELLORAN_LOCK_DIR";

#ifndef _WIN32

// The folder of UUCP lock files: PELLORAN_LOCK_DIR when set, else /var/lock,
// else /run/lock (where /var/lock is missing, or only a dangling link); empty
// when there is none. Reads the environment, so it runs with the interpreter
// lock held, as every change of os.environ does.
void lock_folder(char (&folder)[PATH_MAX]) noexcept;

// The folder is world-writable (with the sticky bit), so any user of the host
// can put a name in it. What we read there counts only when it is a regular
// file, reached without following a link, and written by someone the device
// trusts (`device` is the device's stat; null when any owner will do, for a
// file we only check to be our own):
//
// Opens `name` in the folder open as `folder_fd` (AT_FDCWD with a whole path)
// for reading: without following a link, without waiting for a writer (a
// FIFO), and gives it up unless it is a regular file whose owner may use the
// device. The descriptor, or -1.
int open_trusted(int folder_fd, const char *name, const struct stat *device) noexcept;

// True when `user` may use the device `device` describes as a sender does
// (read and write): root, its owner, a member of its group or anyone, as
// its mode allows. Called without the interpreter lock; asks the user
// database for the user's groups.
bool may_use_device(uid_t user, const struct stat &device) noexcept;

// Creates a file in `folder` under a name that begins with `prefix` and ends
// in six random characters, so that no one can place a name there before
// us; `path` gets the name. Mode 0644, whatever the umask. The descriptor,
// or -1 (`path` then empty).
int create_unpredictable(const char *folder, const char *prefix, char (&path)[PATH_MAX]) noexcept;

#endif

}  // namespace pelloran
