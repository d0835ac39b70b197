# 64-bit ARM Linux (a Raspberry Pi 3 or later, say), little-endian; Debian:
# apt-get install g++-aarch64-linux-gnu qemu-user-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(COVOX2SVX_TRIPLET aarch64-linux-gnu)
set(COVOX2SVX_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
