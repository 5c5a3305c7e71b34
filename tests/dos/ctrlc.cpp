// CTRLC.COM: runs a program and presses Ctrl-C or Ctrl-Break for it after
// a number of ticks, for the DOS programs' interruption in DOSBox (whose
// keyboard no test can reach).
//
//   CTRLC n C PROGRAM.COM [ARGS...]   Ctrl-C into the BIOS's keyboard
//                                     buffer, n ticks after the start
//   CTRLC n B PROGRAM.COM [ARGS...]   Ctrl-Break (INT 1Bh) instead
//
// The program's standard input and output are CTRLC's, and so its
// errorlevel: CTRLC ends with the program's, or with 124 when DOS could not
// start it and 125 for a wrong command line.
#include <cstddef>
#include <cstdint>

#include "dos/runtime.hpp"

extern "C" void ctrlc_on_tick();
extern "C" volatile std::uint16_t ctrlc_ticks_left;
extern "C" volatile char ctrlc_key;
extern "C" bklink::dos::FarPointer ctrlc_old_tick;

namespace {

using namespace bklink::dos;

constexpr int NOT_STARTED = 124;
constexpr int USAGE = 125;
constexpr std::uint8_t TIMER_TICK = 0x1C;

void say(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    write(STDERR, text, n);
}

std::uint16_t offset_of(const void* p) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The parameter block of EXEC (INT 21h function 4B00h).
struct ExecBlock {
    std::uint16_t environment;  // 0: a copy of ours
    FarPointer tail;
    FarPointer fcb1;
    FarPointer fcb2;
};
static_assert(sizeof(ExecBlock) == 14, "EXEC's parameter block has no padding");

// Gives a .COM program all memory: ours down to the 64 KB that we use.
bool shrink_to_64k() {
    bool failed;
    std::uint16_t ax = 0x4A00;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax) : "b"(0x1000) : "memory");
    return !failed;
}

// Runs `program` with the command tail `tail` (its length byte, the text,
// CR) and returns its errorlevel, or -1 when DOS could not start it.
// DOS 2 loses every register, SS:SP included, in EXEC: they are kept by
// hand, the stack pointer where CS reaches it.
int exec(const char* program, const std::uint8_t* tail) {
    const std::uint16_t ours = code_segment();
    ExecBlock block{0, {offset_of(tail), ours}, {0x5C, ours}, {0x6C, ours}};
    bool failed;
    std::uint32_t ax = 0x4B00;
    std::uint32_t bx = offset_of(&block);
    std::uint32_t dx = offset_of(program);
    asm volatile(
        "pushl %%ebp\n\t"
        "pushl %%esi\n\t"
        "pushl %%edi\n\t"
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "movl %%esp, %%cs:ctrlc_saved_esp\n\t"
        "int $0x21\n\t"
        "movw %%cs, %%bp\n\t"
        "movw %%bp, %%ss\n\t"
        "movl %%cs:ctrlc_saved_esp, %%esp\n\t"
        "popw %%es\n\t"
        "popw %%ds\n\t"
        "popl %%edi\n\t"
        "popl %%esi\n\t"
        "popl %%ebp"
        : "=@ccc"(failed), "+a"(ax), "+b"(bx), "+d"(dx)
        :
        : "ecx", "memory");
    if (failed) {
        return -1;
    }
    std::uint16_t code = 0x4D00;  // the errorlevel, in AL
    asm volatile("int $0x21" : "+a"(code));
    return code & 0xFF;
}

unsigned number(const char* text) {
    unsigned value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<unsigned>(*text - '0');
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argv[2][0] != 'C' && argv[2][0] != 'B') || number(argv[1]) == 0) {
        say("usage: CTRLC n C|B PROGRAM.COM [ARGS...]\r\n");
        return USAGE;
    }
    // The arguments after the program's name, one blank between each.
    static std::uint8_t tail[128];
    std::size_t length = 0;
    for (int i = 4; i < argc; ++i) {
        for (const char* c = argv[i]; *c != '\0' && length < 125; ++c) {
            tail[1 + length++] = static_cast<std::uint8_t>(*c);
        }
        tail[1 + length++] = ' ';
    }
    if (length != 0) {
        --length;  // no blank after the last one
    }
    tail[0] = static_cast<std::uint8_t>(length);
    tail[1 + length] = '\r';
    if (!shrink_to_64k()) {
        say("CTRLC: DOS would not give up the memory\r\n");
        return NOT_STARTED;
    }

    ctrlc_key = argv[2][0];
    ctrlc_old_tick = vector(TIMER_TICK);
    ctrlc_ticks_left = static_cast<std::uint16_t>(number(argv[1]));
    set_vector(TIMER_TICK, {offset_of(reinterpret_cast<const void*>(&ctrlc_on_tick)), code_segment()});
    const int status = exec(argv[3], tail);
    set_vector(TIMER_TICK, ctrlc_old_tick);
    if (status < 0) {
        say("CTRLC: DOS could not start the program\r\n");
        return NOT_STARTED;
    }
    return status;
}
