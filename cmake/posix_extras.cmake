# The calls beyond POSIX.1-2008 that the POSIX host makes where it can
# (src/host/posix/linux_extras.cpp and linux_file_systems.cpp), each found
# by a check of its own, so that a host without one builds the POSIX road beside it. With
# COVOX2SVX_EXTRAS off, none is used: the build CI makes to show that the
# tool stands on POSIX alone. Each sets COVOX2SVX_HAVE_<NAME> to 0 or 1 for
# the tool and its tests.
include(CheckCXXSourceCompiles)

function(covox2svx_extra name code)
  set(var COVOX2SVX_HAVE_${name})
  if(COVOX2SVX_EXTRAS)
    set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
    check_cxx_source_compiles("${code}" ${var})
  endif()
  # A check made before with the extras on stays in the cache: it counts
  # only while they are on.
  if(COVOX2SVX_EXTRAS AND ${var})
    set(value 1)
  else()
    set(value 0)
  endif()
  target_compile_definitions(covox2svx_options INTERFACE ${var}=${value})
  set(COVOX2SVX_EXTRAS_FOUND ${COVOX2SVX_EXTRAS_FOUND} "${name}=${value}" PARENT_SCOPE)
endfunction()

set(COVOX2SVX_EXTRAS_FOUND)
covox2svx_extra(STATX "#include <fcntl.h>
#include <sys/stat.h>
int main() { struct statx st; return statx(AT_FDCWD, \".\", 0, STATX_MODE, &st); }")
covox2svx_extra(RENAMEAT2 "#include <cstdio>
#include <fcntl.h>
int main() { return renameat2(AT_FDCWD, \"a\", AT_FDCWD, \"b\", RENAME_NOREPLACE); }")
covox2svx_extra(O_PATH "#include <fcntl.h>
int main() { return open(\".\", O_PATH | O_DIRECTORY); }")
# /proc/self/fd and /proc/sys: Linux's, known by the system, not a header.
covox2svx_extra(PROC "#ifndef __linux__
#error not Linux
#endif
int main() { return 0; }")
covox2svx_extra(ACL_XATTR "#include <sys/xattr.h>
int main() { char v[8]; return static_cast<int>(fgetxattr(0, \"system.posix_acl_access\", v, sizeof v)); }")
covox2svx_extra(FS_FLAGS "#include <linux/fs.h>
#include <sys/ioctl.h>
int main() { int f = 0; return ioctl(0, FS_IOC_GETFLAGS, &f) + FS_APPEND_FL; }")
covox2svx_extra(STATFS "#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
int main() { struct statfs fs; return fstatfs(0, &fs) + static_cast<int>(major(0)) + (EXT4_SUPER_MAGIC != 0); }")
covox2svx_extra(FALLOCATE "#include <fcntl.h>
int main() { return fallocate(0, FALLOC_FL_KEEP_SIZE, 0, 1); }")
covox2svx_extra(FLOCK "#include <sys/file.h>
int main() { return flock(0, LOCK_EX | LOCK_NB); }")
covox2svx_extra(SYNCFS "#include <unistd.h>
int main() { return syncfs(0); }")
covox2svx_extra(MADVISE "#include <sys/mman.h>
int main() { return madvise(nullptr, 0, MADV_NORMAL); }")
