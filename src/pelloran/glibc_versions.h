// The glibc functions whose default symbol version is newer than glibc 2.17, bound to an older version.
//
// A link binds each glibc function to the newest version of it, and the
// library then refuses to load on an older glibc. The wheels are meant to load
// on glibc 2.17 and later (manylinux_2_17), so where a newer glibc changed a
// function's version, the units include this header and get a version that
// every glibc from 2.17 on provides. The architectures built as wheels are
// pinned, x86_64 and aarch64, each with its own names: a function's first
// version is the one glibc had when the architecture was added (2.2.5 for
// x86_64, 2.17 for aarch64, the first glibc that knew it). A build from source
// elsewhere targets the glibc it runs on. Built against an older glibc, the
// default versions are the old ones already and nothing here applies.
#pragma once

#ifndef _WIN32
#include <dlfcn.h>
#endif

// The glibc built against, as 100 * major + minor, on a pinned architecture;
// 0 elsewhere, and 0 in the sanitizer build. That build is never a wheel, and
// its runtimes intercept libc functions by looking the real one up with
// dlsym(), which finds only a symbol's default version: an intercepted
// function pinned to an older version would be called through a null pointer.
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__)) && !defined(PELLORAN_SANITIZE)
#define PELLORAN_GLIBC_PINNED (__GLIBC__ * 100 + __GLIBC_MINOR__)
#else
#define PELLORAN_GLIBC_PINNED 0
#endif

#if PELLORAN_GLIBC_PINNED >= 234
// glibc 2.34 moved dladdr from libdl into libc as dladdr@GLIBC_2.34. The
// first version is still in every glibc: in libdl.so.2 before 2.34, in
// libc.so.6 since. CMakeLists.txt names libdl.so.2 as a dependency for the
// older ones.
#ifdef __x86_64__
__asm__(".symver dladdr, dladdr@GLIBC_2.2.5");
#else
__asm__(".symver dladdr, dladdr@GLIBC_2.17");
#endif
#endif

#ifndef _WIN32
#include <sys/stat.h>
#if PELLORAN_GLIBC_PINNED >= 233
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace pelloran {

// glibc 2.33 made fstat and fstatat functions of libc (fstat@GLIBC_2.33).
// Before, the header turned each call into one of __fxstat or __fxstatat, so
// there is no older version to bind them to. Built against such a glibc, the
// two go to the kernel directly, whose struct stat is glibc's on both pinned
// architectures (x86_64's own, aarch64's generic one).
inline int file_status(int fd, struct stat *status) noexcept {
#if PELLORAN_GLIBC_PINNED >= 233
    return static_cast<int>(syscall(SYS_fstat, fd, status));
#else
    return fstat(fd, status);
#endif
}

inline int file_status_at(int folder_fd, const char *name, struct stat *status, int flags) noexcept {
#if PELLORAN_GLIBC_PINNED >= 233
    return static_cast<int>(syscall(SYS_newfstatat, folder_fd, name, status, flags));
#else
    return fstatat(folder_fd, name, status, flags);
#endif
}

}  // namespace pelloran
#endif
