# What the Linux cross builds share (cmake/aarch64-linux-gnu.cmake,
# cmake/s390x-linux-gnu.cmake): Debian's cross compiler for the triplet, its
# libraries under /usr/<triplet>, and qemu-user to run what is built. The
# programs link statically, so the emulator needs no target root to find a
# dynamic loader in.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${COVOX2SVX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COVOX2SVX_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${COVOX2SVX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The tests run under qemu-user (Debian: qemu-user-static).
find_program(COVOX2SVX_QEMU NAMES qemu-${COVOX2SVX_QEMU_CPU}-static qemu-${COVOX2SVX_QEMU_CPU})
if(COVOX2SVX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COVOX2SVX_QEMU})
endif()
