#include "dos.hpp"

#include <cerrno>
#include <cstring>

extern "C" {
bool dos_int21(dos::registers* r);

volatile std::uint8_t dos_break_action;
volatile std::uint16_t dos_break_count;
volatile std::uint8_t dos_critical_seen;
volatile std::uint16_t dos_critical_code;
}

namespace dos {

namespace {

std::uint16_t offset_of(const void* near)
{
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(near));
}

// A call on a name in the program's segment; AX on success in `value`.
int name_call(std::uint16_t ax, const char* name, std::uint16_t& value)
{
    registers r;
    r.ax = ax;
    r.dx = offset_of(name);
    const bool failed = call(r);
    value = r.ax;
    return failed ? error_of(r.ax) : 0;
}

// Set by call() where DOS reported success only because the critical
// error handler answered Ignore.
bool ignored = false;

// A call that opens or creates a file: the handle in AX. A handle that DOS
// gave after an ignored error is closed again, and a temporary file that DOS
// may then have made is removed, so that the run neither goes on with nor
// leaves a file that may not be what it asked for.
int handle_call(std::uint16_t ax, const char* name, int& handle)
{
    std::uint16_t value = 0;
    const int error = name_call(ax, name, value);
    if (error == 0) {
        handle = value;
    } else if (ignored) {
        close(value);
        if ((ax >> 8) == 0x5A)
            remove(name);
    }
    return error;
}

// A far transfer: DS:DX = the linear address in normal form.
int transfer(std::uint8_t function, int handle, std::uint32_t linear, std::uint16_t count,
             std::uint16_t& done)
{
    registers r;
    r.ax = static_cast<std::uint16_t>(function << 8);
    r.bx = static_cast<std::uint16_t>(handle);
    r.cx = count;
    r.ds = static_cast<std::uint16_t>(linear >> 4);
    r.dx = static_cast<std::uint16_t>(linear & 15);
    done = 0;
    if (call(r))
        return error_of(r.ax);
    done = r.ax;
    return 0;
}

}  // namespace

bool call(registers& r)
{
    // Segment 0 holds the interrupt vectors, never a buffer: it stands for
    // "the program's own".
    if (r.ds == 0)
        r.ds = own_segment();
    if (r.es == 0)
        r.es = own_segment();
    dos_critical_seen = 0;
    const bool failed = dos_int21(&r);
    // An error answered Ignore (where DOS allows no Fail) leaves the call
    // looking successful: the handler's record fails it.
    ignored = !failed && dos_critical_seen != 0;
    return failed || dos_critical_seen != 0;
}

bool last_error_ignored()
{
    return ignored;
}

std::uint16_t own_segment()
{
    std::uint16_t segment;
    asm("mov %%cs, %0" : "=r"(segment));
    return segment;
}

int error_of(std::uint16_t dos_error)
{
    // After a critical error that the handler failed, DOS returns 53h for
    // the calls DOS 3 brought, and for older ones a code DOS 2 knew (05h,
    // mostly): the handler's record says what really happened.
    if (dos_critical_seen) {
        switch (dos_critical_code & 0xFF) {
        case 0x00: return EROFS;      // write-protected
        case 0x01: return ENODEV;     // unknown unit
        case 0x02: return ENOMEDIUM;  // drive not ready
        default: return EIO;
        }
    }
    switch (dos_error) {
    case 0x01: case 0x0C: return EINVAL;  // a call or access code DOS does not know
    case 0x02: case 0x03: case 0x12: return ENOENT;
    case 0x04: return EMFILE;
    case 0x05: return EACCES;
    case 0x06: return EBADF;
    case 0x07: case 0x08: return ENOMEM;
    case 0x0F: return ENODEV;
    case 0x10: return EBUSY;
    case 0x11: return EXDEV;
    case 0x13: return EROFS;
    case 0x15: return ENOMEDIUM;
    case 0x20: case 0x21: return EACCES;
    case 0x27: return ENOSPC;
    case 0x50: return EEXIST;
    default: return EIO;
    }
}

int open(const char* name, access how, int& handle)
{
    return handle_call(static_cast<std::uint16_t>(0x3D00 | static_cast<std::uint8_t>(how)), name, handle);
}

int create(const char* name, int& handle)
{
    return handle_call(0x3C00, name, handle);
}

int create_temporary(char* path, int& handle)
{
    return handle_call(0x5A00, path, handle);
}

int close(int handle)
{
    registers r;
    r.ax = 0x3E00;
    r.bx = static_cast<std::uint16_t>(handle);
    return call(r) ? error_of(r.ax) : 0;
}

int remove(const char* name)
{
    std::uint16_t value = 0;
    return name_call(0x4100, name, value);
}

int rename(const char* from, const char* to)
{
    registers r;
    r.ax = 0x5600;
    r.dx = offset_of(from);
    r.di = offset_of(to);
    return call(r) ? error_of(r.ax) : 0;
}

int commit(int handle)
{
    registers r;
    r.ax = 0x3000;
    call(r);
    const unsigned version = (r.ax & 0xFFu) * 100u + (r.ax >> 8);
    if (version >= 330) {
        // Function 68h, since DOS 3.30; older ones take it for a function
        // they do not have, and do nothing.
        r = registers{};
        r.ax = 0x6800;
        r.bx = static_cast<std::uint16_t>(handle);
        return call(r) ? error_of(r.ax) : 0;
    }
    // Before it: a duplicate closed, which writes what the file's entry
    // shares with it, and leaves the handle open.
    r = registers{};
    r.ax = 0x4500;
    r.bx = static_cast<std::uint16_t>(handle);
    if (call(r))
        return error_of(r.ax);
    return close(r.ax);
}

void flush_buffers()
{
    registers r;
    r.ax = 0x0D00;
    call(r);
}

int true_name(const char* name, full_name_buffer& full)
{
    std::memset(full, 0, sizeof full);
    registers r;
    r.ax = 0x6000;
    r.si = offset_of(name);
    r.di = offset_of(full);
    if (call(r))
        return error_of(r.ax);
    return std::strlen(full) > longest_full_name ? ENAMETOOLONG : 0;
}

int attributes(const char* name, std::uint16_t& attributes)
{
    registers r;
    r.ax = 0x4300;
    r.dx = offset_of(name);
    if (call(r))
        return error_of(r.ax);
    attributes = r.cx;
    return 0;
}

int set_attributes(const char* name, std::uint16_t attributes)
{
    registers r;
    r.ax = 0x4301;
    r.cx = attributes;
    r.dx = offset_of(name);
    return call(r) ? error_of(r.ax) : 0;
}

int read(int handle, std::uint32_t linear, std::uint16_t count, std::uint16_t& got)
{
    return transfer(0x3F, handle, linear, count, got);
}

int write(int handle, std::uint32_t linear, std::uint16_t count, std::uint16_t& put)
{
    return transfer(0x40, handle, linear, count, put);
}

int seek(int handle, std::int32_t offset, whence from, std::uint32_t& position)
{
    registers r;
    r.ax = static_cast<std::uint16_t>(0x4200 | static_cast<std::uint8_t>(from));
    r.bx = static_cast<std::uint16_t>(handle);
    const auto u = static_cast<std::uint32_t>(offset);
    r.cx = static_cast<std::uint16_t>(u >> 16);
    r.dx = static_cast<std::uint16_t>(u);
    if (call(r))
        return error_of(r.ax);
    position = (std::uint32_t{r.dx} << 16) | r.ax;
    return 0;
}

int device_info(int handle, std::uint16_t& info)
{
    registers r;
    r.ax = 0x4400;
    r.bx = static_cast<std::uint16_t>(handle);
    if (call(r))
        return error_of(r.ax);
    info = r.dx;
    return 0;
}

int allocate(std::uint16_t paragraphs, std::uint16_t& segment)
{
    registers r;
    r.ax = 0x4800;
    r.bx = paragraphs;
    if (call(r))
        return error_of(r.ax);
    segment = r.ax;
    return 0;
}

int release(std::uint16_t segment)
{
    registers r;
    r.ax = 0x4900;
    r.es = segment;
    return call(r) ? error_of(r.ax) : 0;
}

void check_break()
{
    registers r;
    r.ax = 0x0B00;
    call(r);
}

void terminate(std::uint8_t status)
{
    registers r;
    r.ax = static_cast<std::uint16_t>(0x4C00 | status);
    call(r);
    __builtin_unreachable();
}

}  // namespace dos
