# Each host's files of src/host/, by the table at the top of host.hpp: the
# files for the bytes (the input's length and read, the block, the write),
# which the portable twin takes from streams/ alone, and the rest. One list
# per host, so that a change to one host's files touches its lines alone;
# the build takes its host's, and the manual's check reads them all to know
# which host can print each message. The Windows program's entry point,
# windows/wmain.cpp, is the program's own source (CMakeLists.txt), as
# main.cpp is elsewhere, and says nothing.
set(COVOX2SVX_HOST_REST_POSIX
    posix/process.cpp posix/input.cpp posix/output.cpp posix/opening.cpp posix/interrupt.cpp
    posix/links.cpp posix/attributes.cpp posix/roads.cpp posix/temporary.cpp posix/linux_extras.cpp
    posix/linux_file_systems.cpp streams/line.cpp)
set(COVOX2SVX_HOST_BYTES_POSIX
    posix/length.cpp posix/read.cpp sign_bits.cpp posix/write.cpp)
set(COVOX2SVX_HOST_BYTES_TWIN
    streams/length.cpp streams/read.cpp sign_bits.cpp streams/write.cpp)
set(COVOX2SVX_HOST_REST_WINDOWS
    windows/process.cpp windows/input.cpp windows/line.cpp windows/output.cpp
    windows/interrupt.cpp windows/names.cpp windows/handles.cpp windows/device.cpp
    windows/temporary.cpp windows/rename.cpp windows/turns.cpp)
set(COVOX2SVX_HOST_BYTES_WINDOWS
    windows/length.cpp streams/read.cpp sign_bits.cpp windows/write.cpp)
set(COVOX2SVX_HOST_REST_DOS
    dos/process.cpp dos/input.cpp dos/line.cpp dos/output.cpp dos/temporary.cpp
    dos/interrupt.cpp)
set(COVOX2SVX_HOST_BYTES_DOS
    dos/length.cpp dos/read.cpp dos/sign_bits.cpp dos/write.cpp)
