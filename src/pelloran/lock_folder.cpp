// The folder that holds the UUCP lock files and the waiting lines.
#include "lock_folder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace pelloran {

#ifndef _WIN32

namespace {

bool is_folder(const char *path) noexcept {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

void lock_folder(char (&folder)[PATH_MAX]) noexcept {
    const char *chosen = std::getenv(lock_dir_variable);
    if (!chosen || !*chosen) chosen = is_folder("/var/lock") ? "/var/lock" : is_folder("/run/lock") ? "/run/lock" : "";
    int length = std::snprintf(folder, sizeof folder, "%s", chosen);
    if (length < 0 || static_cast<size_t>(length) >= sizeof folder) folder[0] = '\0';
}

#endif

}  // namespace pelloran
