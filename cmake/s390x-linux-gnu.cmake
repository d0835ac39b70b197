# IBM Z Linux: the big-endian host. Debian: apt-get install
# g++-s390x-linux-gnu qemu-user-static.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(COVOX2SVX_TRIPLET s390x-linux-gnu)
set(COVOX2SVX_QEMU_CPU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
