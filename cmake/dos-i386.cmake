# DOS, as a .COM for a 386 or later, made with the host's own g++ (with
# g++-multilib, or g++-12-multilib beside cross compilers): -m16 gives
# 32-bit code that runs in real mode. There is no DOS C library to link: dos/
# has what the tool needs of one.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(COVOX2SVX_DOS ON)

set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)
set(CMAKE_EXECUTABLE_SUFFIX .COM)
set(CMAKE_EXECUTABLE_SUFFIX_CXX .COM)

# The program is small code in one segment: no exceptions, no RTTI, no
# position independence, 4-byte stack alignment, no stack protector or
# unwind tables, which would need a runtime; no IPA-SRA, whose clones are
# local to their file, so that each file of the host that builds strings
# had a copy of its own of std::string's code (about 300 bytes a file).
# __MSDOS__ names the host, as DOS compilers do.
set(CMAKE_CXX_FLAGS_INIT "-m16 -march=i386 -fno-exceptions -fno-rtti -fno-pic -fno-pie -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics -fcf-protection=none -mpreferred-stack-boundary=2 -fno-ipa-sra -D__MSDOS__")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Release flags: small code")
set(CMAKE_ASM_FLAGS_INIT "-m16 -march=i386")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -nostartfiles -static -no-pie -Wl,--build-id=none")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
