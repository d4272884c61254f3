// The folder that holds the UUCP lock files and the waiting lines, shared by every user of the host.
#pragma once

#ifndef _WIN32
#include <limits.h>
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

#endif

}  // namespace pelloran
