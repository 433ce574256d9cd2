// Loaded with LD_PRELOAD by the batch's tests: renameat2 as a file system
// without RENAME_EXCHANGE has it (the exchange fails with EINVAL), or, with
// TACTREL_RENAME_SHIM=no-flags, as one without any flags of renameat2.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    const char* mode = getenv("TACTREL_RENAME_SHIM");
    if ((flags & RENAME_EXCHANGE) || (flags != 0 && mode && strcmp(mode, "no-flags") == 0)) {
        errno = EINVAL;
        return -1;
    }
    if (flags & RENAME_NOREPLACE) {
        struct stat st {};
        if (fstatat(newdirfd, newpath, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return -1;
        }
    }
    return renameat(olddirfd, oldpath, newdirfd, newpath);
}
