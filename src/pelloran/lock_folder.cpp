// The folder that holds the UUCP lock files and the waiting lines, and what in it is trusted.
#include "lock_folder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glibc_versions.h"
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

// True when `user` belongs to the group `group`, as its primary group or as
// one of its others. False where the user database does not know the user.
bool in_group(uid_t user, gid_t group) noexcept {
    char buffer[4096];
    struct passwd entry{};
    struct passwd *found = nullptr;
    if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    if (found->pw_gid == group) return true;
    gid_t groups[256];
    int count = static_cast<int>(sizeof groups / sizeof groups[0]);
    // A user in more groups than fit is judged by those that fit.
    getgrouplist(found->pw_name, found->pw_gid, groups, &count);
    for (int i = 0; i < count && i < static_cast<int>(sizeof groups / sizeof groups[0]); ++i)
        if (groups[i] == group) return true;
    return false;
}

}  // namespace

void lock_folder(char (&folder)[PATH_MAX]) noexcept {
    const char *chosen = std::getenv(lock_dir_variable);
    if (!chosen || !*chosen) chosen = is_folder("/var/lock") ? "/var/lock" : is_folder("/run/lock") ? "/run/lock" : "";
    int length = std::snprintf(folder, sizeof folder, "%s", chosen);
    if (length < 0 || static_cast<size_t>(length) >= sizeof folder) folder[0] = '\0';
}

bool may_use_device(uid_t user, const struct stat &device) noexcept {
    constexpr mode_t read_write_owner = S_IRUSR | S_IWUSR;
    constexpr mode_t read_write_group = S_IRGRP | S_IWGRP;
    constexpr mode_t read_write_others = S_IROTH | S_IWOTH;
    if (user == 0 || (device.st_mode & read_write_others) == read_write_others) return true;
    if (user == device.st_uid) return (device.st_mode & read_write_owner) == read_write_owner;
    return (device.st_mode & read_write_group) == read_write_group && in_group(user, device.st_gid);
}

int open_trusted(int folder_fd, const char *name, const struct stat *device) noexcept {
    // Looked at before it is opened, so that a FIFO or a device placed there
    // is not opened at all (an open can wake a FIFO's writer, or act on a
    // device); what is opened is looked at again, in case the name changed
    // in between.
    struct stat named{};
    if (file_status_at(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return -1;
    int fd = openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat file{};
    if (file_status(fd, &file) != 0 || !S_ISREG(file.st_mode) || (device && !may_use_device(file.st_uid, *device))) {
        close(fd);
        return -1;
    }
    return fd;
}

int create_unpredictable(const char *folder, const char *prefix, char (&path)[PATH_MAX]) noexcept {
    int length = std::snprintf(path, sizeof path, "%s/%sXXXXXX", folder, prefix);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        path[0] = '\0';
        return -1;
    }
    // mkostemp creates the name exclusively (a link placed there is refused)
    // and retries with other random characters while a name is taken.
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        path[0] = '\0';
        return -1;
    }
    // Readable by every program that checks the file, whatever our umask.
    if (fchmod(fd, 0644) != 0) {
        unlink(path);
        close(fd);
        path[0] = '\0';
        return -1;
    }
    return fd;
}

#endif

}  // namespace pelloran
