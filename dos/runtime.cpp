#include "dos/runtime.hpp"

// The program's main(), called here as any C library's start-up calls it.
extern "C" int bklink_dos_main(int argc, char** argv) asm("main");

// Set by the break handler (start.S); read and cleared here only.
extern "C" volatile std::uint8_t bklink_dos_break_flag;
volatile std::uint8_t bklink_dos_break_flag = 0;
extern "C" void bklink_dos_on_break();
extern "C" void bklink_dos_on_critical_error();

// From the linker script: the static constructors, and the PSP's command
// tail (a length byte, then the text up to a CR) at offset 0x80.
extern "C" void (*const __init_array_start[])();
extern "C" void (*const __init_array_end[])();
extern "C" const std::uint8_t bklink_dos_command_tail[128];

namespace bklink::dos {

namespace {

// The registers of one INT 21h call, in and out.
struct Call {
    std::uint16_t ax;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
};

// One INT 21h call; true when DOS reports failure (carry set, the error
// code in AX).  DS is ours, so DS:DX is any pointer's low 16 bits.  ESI,
// EDI and EBP are kept across the call by hand: DOS itself leaves the upper
// halves of the 32-bit registers alone, but a resident program that hooks
// INT 21h need not.
bool int21(Call& r) {
    bool failed;
    asm volatile(
        "pushl %%ebp\n\t"
        "pushl %%esi\n\t"
        "pushl %%edi\n\t"
        "int $0x21\n\t"
        "popl %%edi\n\t"
        "popl %%esi\n\t"
        "popl %%ebp"
        : "=@ccc"(failed), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx)
        :
        : "memory");
    return failed;
}

std::uint16_t offset_of(const void* p) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

std::uint16_t offset_of(void (*handler)()) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(handler));
}

// Makes the call; returns AX as runtime.hpp promises it: the value, or the
// DOS error code negated.
int result(Call& r) {
    const bool failed = int21(r);
    return failed ? -static_cast<int>(r.ax) : static_cast<int>(r.ax);
}

// A call on the file named `name` (DS:DX).
int with_name(std::uint16_t ax, const char* name) {
    Call r{ax};
    r.dx = offset_of(name);
    return result(r);
}

// A call that moves `size` bytes at `data` (DS:DX) through `handle`.
int with_buffer(std::uint16_t ax, int handle, const void* data, std::size_t size) {
    Call r{ax};
    r.bx = static_cast<std::uint16_t>(handle);
    r.cx = static_cast<std::uint16_t>(size);
    r.dx = offset_of(data);
    return result(r);
}

// INT 1Bh as it was before the start, put back at the exit: DOS puts back
// INT 23h and INT 24h itself from the PSP, but not the BIOS's vector.
std::uint16_t old_int1b_offset = 0;
std::uint16_t old_int1b_segment = 0;
bool int1b_taken = false;

void take_vectors() {
    const FarPointer old = vector(0x1B);
    old_int1b_offset = old.offset;
    old_int1b_segment = old.segment;
    const std::uint16_t ours = code_segment();
    set_vector(0x23, {offset_of(&bklink_dos_on_break), ours});
    set_vector(0x1B, {offset_of(&bklink_dos_on_break), ours});
    set_vector(0x24, {offset_of(&bklink_dos_on_critical_error), ours});
    int1b_taken = true;
}

void give_back_vectors() {
    if (int1b_taken) {
        set_vector(0x1B, {old_int1b_offset, old_int1b_segment});
        int1b_taken = false;
    }
}

// The static destructors, registered by the compiler's code through
// __cxa_atexit as each object is constructed.  A program has a handful.
struct AtExit {
    void (*fn)(void*);
    void* arg;
};
constexpr int AT_EXIT_MAX = 32;
AtExit at_exit[AT_EXIT_MAX];
int at_exit_count = 0;

// The command tail, split in place: argv points into `tail`.  127
// characters make at most 64 words.
char tail[128];
char program_name[] = "";
char* arguments[1 + 64 + 1];

int split_command_tail() {
    const std::size_t length = bklink_dos_command_tail[0] < 127 ? bklink_dos_command_tail[0] : 127;
    int argc = 0;
    arguments[argc++] = program_name;  // DOS 2 has none; no program looks at it
    bool in_word = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(bklink_dos_command_tail[1 + i]);
        if (c == '\r') {
            break;
        }
        if (c == ' ' || c == '\t') {
            tail[i] = '\0';
            in_word = false;
            continue;
        }
        tail[i] = c;
        if (!in_word) {
            arguments[argc++] = &tail[i];
            in_word = true;
        }
    }
    arguments[argc] = nullptr;
    return argc;
}

void write_text(int handle, const char* text) {
    std::size_t size = 0;
    while (text[size] != '\0') {
        ++size;
    }
    write(handle, text, size);
}

}  // namespace

std::uint16_t code_segment() {
    std::uint16_t segment;
    asm("movw %%cs, %w0" : "=r"(segment));
    return segment;
}

FarPointer vector(std::uint8_t number) {
    FarPointer v;
    // Function 35h returns the vector in ES:BX; the compiled code relies
    // on ES = DS, so ES is put back at once.
    asm volatile(
        "pushw %%es\n\t"
        "int $0x21\n\t"
        "movw %%es, %w1\n\t"
        "popw %%es"
        : "=b"(v.offset), "=r"(v.segment)
        : "a"(static_cast<std::uint16_t>(0x3500 | number)));
    return v;
}

void set_vector(std::uint8_t number, FarPointer handler) {
    asm volatile(
        "pushw %%ds\n\t"
        "movw %w1, %%ds\n\t"
        "int $0x21\n\t"
        "popw %%ds"
        :
        : "a"(static_cast<std::uint16_t>(0x2500 | number)), "r"(handler.segment),
          "d"(handler.offset)
        : "memory");
}

int open_read(const char* name) {
    return with_name(0x3D00, name);
}

int open_write(const char* name) {
    return with_name(0x3D01, name);
}

int create(const char* name) {
    return with_name(0x3C00, name);
}

int read(int handle, void* data, std::size_t size) {
    return with_buffer(0x3F00, handle, data, size);
}

int write(int handle, const void* data, std::size_t size) {
    return with_buffer(0x4000, handle, data, size);
}

int close(int handle) {
    Call r{0x3E00};
    r.bx = static_cast<std::uint16_t>(handle);
    const int closed = result(r);
    return closed < 0 ? closed : 0;
}

int commit(int handle) {
    Call r{0x4500};
    r.bx = static_cast<std::uint16_t>(handle);
    const int duplicate = result(r);
    return duplicate < 0 ? duplicate : close(duplicate);
}

long seek(int handle, long offset, int origin) {
    Call r{static_cast<std::uint16_t>(0x4200 | (origin & 0xFF))};
    r.bx = static_cast<std::uint16_t>(handle);
    r.cx = static_cast<std::uint16_t>(static_cast<unsigned long>(offset) >> 16);
    r.dx = static_cast<std::uint16_t>(offset);
    if (int21(r)) {
        return -static_cast<long>(r.ax);
    }
    return static_cast<long>((static_cast<unsigned long>(r.dx) << 16) | r.ax);
}

bool is_device(int handle) {
    Call r{0x4400};
    r.bx = static_cast<std::uint16_t>(handle);
    return !int21(r) && (r.dx & 0x80) != 0;
}

std::uint32_t bios_ticks() {
    std::uint32_t ticks;
    asm volatile(
        "movw %w1, %%fs\n\t"
        "movl %%fs:0x6C, %0"
        : "=r"(ticks)
        : "r"(static_cast<std::uint16_t>(0x40)));
    return ticks;
}

std::uint16_t bios_word(std::uint32_t offset) {
    std::uint16_t value;
    asm volatile(
        "movw %w1, %%fs\n\t"
        "movw %%fs:(%2), %0"
        : "=r"(value)
        : "r"(static_cast<std::uint16_t>(0x40)), "r"(offset)
        : "memory");
    return value;
}

namespace {

void set_bios_word(std::uint32_t offset, std::uint16_t value) {
    asm volatile(
        "movw %w0, %%fs\n\t"
        "movw %1, %%fs:(%2)"
        :
        : "r"(static_cast<std::uint16_t>(0x40)), "r"(value), "r"(offset)
        : "memory");
}

// The keyboard buffer: a ring of key words (ASCII low, scan code high)
// from its head to its tail.  An AT BIOS names its bounds at 0080h and
// 0082h; the PC's are 001Eh and 003Eh.
constexpr std::uint32_t KEYS_HEAD = 0x1A;
constexpr std::uint32_t KEYS_TAIL = 0x1C;
constexpr std::uint32_t KEYS_START = 0x80;
constexpr std::uint32_t KEYS_END = 0x82;
constexpr std::uint16_t PC_KEYS_START = 0x1E;
constexpr std::uint16_t PC_KEYS_END = 0x3E;
constexpr std::uint16_t CTRL_C = 0x03;      // the ASCII of Ctrl-C
constexpr std::uint16_t CTRL_BREAK = 0x00;  // the whole word a BIOS puts there for Ctrl-Break

}  // namespace

bool break_requested() {
    if (bklink_dos_break_flag != 0) {
        return true;
    }
    // The keyboard interrupt changes the buffer: it waits while we look.
    std::uint32_t flags;
    asm volatile("pushfl\n\tpopl %0\n\tcli" : "=r"(flags) : : "memory");
    std::uint16_t start = bios_word(KEYS_START);
    std::uint16_t end = bios_word(KEYS_END);
    if (start == 0 || end <= start) {
        start = PC_KEYS_START;
        end = PC_KEYS_END;
    }
    const std::uint16_t tail = bios_word(KEYS_TAIL);
    std::uint16_t at = bios_word(KEYS_HEAD);
    // Bounded, whatever the pointers say: the ring holds at most 16 keys.
    for (int n = 0; n < 32 && at != tail && at >= start && at < end; ++n) {
        const std::uint16_t key = bios_word(at);
        if ((key & 0xFF) == CTRL_C || key == CTRL_BREAK) {
            set_bios_word(KEYS_HEAD, tail);
            bklink_dos_break_flag = 1;
            break;
        }
        at = static_cast<std::uint16_t>(at + 2 >= end ? start : at + 2);
    }
    constexpr std::uint32_t INTERRUPTS_ON = 0x200;
    if ((flags & INTERRUPTS_ON) != 0) {
        asm volatile("sti" : : : "memory");
    }
    return bklink_dos_break_flag != 0;
}

void clear_break() {
    bklink_dos_break_flag = 0;
}

void exit(int status) {
    while (at_exit_count > 0) {
        const AtExit last = at_exit[--at_exit_count];  // a destructor may call exit()
        last.fn(last.arg);
    }
    give_back_vectors();
    Call r{static_cast<std::uint16_t>(0x4C00 | (status & 0xFF))};
    int21(r);
    __builtin_unreachable();
}

void fatal(const char* message) {
    write_text(STDERR, "\r\n");
    write_text(STDERR, message);
    write_text(STDERR, "\r\n");
    exit(EXIT_RUNTIME);
}

}  // namespace bklink::dos

extern "C" {

void* __dso_handle = nullptr;

int __cxa_atexit(void (*fn)(void*), void* arg, void* /*dso*/) {
    using namespace bklink::dos;
    if (at_exit_count == AT_EXIT_MAX) {
        bklink::dos::fatal("runtime: too many static objects");
    }
    at_exit[at_exit_count++] = {fn, arg};
    return 0;
}

// Called by start.S with .bss zeroed and the stack set.
[[noreturn]] void bklink_dos_start() {
    using namespace bklink::dos;
    take_vectors();
    for (auto* constructor = __init_array_start; constructor != __init_array_end; ++constructor) {
        (*constructor)();
    }
    const int argc = split_command_tail();
    bklink::dos::exit(bklink_dos_main(argc, arguments));
}

}  // extern "C"
