// The glibc functions whose default symbol version is newer than glibc 2.17, bound to an older version.
//
// A link binds each glibc function to the newest version of it, and the
// library then refuses to load on an older glibc. The wheels are meant to load
// on glibc 2.17 and later (manylinux_2_17), so where a newer glibc changed a
// function's version, the units include this header and get a version that
// every glibc from 2.17 on provides. Only x86_64 is pinned, the one platform
// built as a wheel: version names differ by architecture, and a build from
// source elsewhere targets the glibc it runs on. Built against an older glibc,
// the default versions are the old ones already and nothing here applies.
#pragma once

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>
#endif

// The glibc built against, as 100 * major + minor, on x86_64; 0 elsewhere,
// and 0 in the sanitizer build. That build is never a wheel, and its runtimes
// intercept stat() and friends by looking the real function up with dlsym(),
// which finds only a symbol's default version: __xstat64 has none in a newer
// glibc, so the interceptor would call through a null pointer.
#if defined(__GLIBC__) && defined(__x86_64__) && !defined(PELLORAN_SANITIZE)
#define PELLORAN_GLIBC_X86_64 (__GLIBC__ * 100 + __GLIBC_MINOR__)
#else
#define PELLORAN_GLIBC_X86_64 0
#endif

#if PELLORAN_GLIBC_X86_64 >= 234
// glibc 2.34 moved dladdr from libdl into libc as dladdr@GLIBC_2.34. The
// first version, GLIBC_2.2.5, is still in every glibc: in libdl.so.2 before
// 2.34, in libc.so.6 since. CMakeLists.txt names libdl.so.2 as a dependency
// for the older ones.
__asm__(".symver dladdr, dladdr@GLIBC_2.2.5");
#endif

#if PELLORAN_GLIBC_X86_64 >= 233
// Before glibc 2.33, stat() was an inline function of the headers calling
// __xstat64 with the layout version of struct stat (1 on x86_64); 2.33 made it
// a function of its own, stat64@GLIBC_2.33, and kept __xstat64@GLIBC_2.2.5 for
// the programs already built. Calling that one directly is what the older
// headers compile stat() to.
// NOLINTNEXTLINE(readability-identifier-naming): glibc's own name.
extern "C" int __xstat64(int layout, const char *path, struct stat64 *info) noexcept;
__asm__(".symver __xstat64, __xstat64@GLIBC_2.2.5");
#endif

namespace pelloran {

#ifndef _WIN32
// stat(), with the version binding above where it applies.
inline int file_status(const char *path, struct stat *info) noexcept {
#if PELLORAN_GLIBC_X86_64 >= 233
    static_assert(sizeof(struct stat) == sizeof(struct stat64), "x86_64 has one stat layout");
    return __xstat64(1, path, reinterpret_cast<struct stat64 *>(info));
#else
    return stat(path, info);
#endif
}
#endif

}  // namespace pelloran
