// PRESS.COM: runs a program and presses a key for it after a number of
// ticks, for what the DOS programs do at the keyboard in DOSBox (which no
// test can reach): Ctrl-C, Ctrl-Break, and Enter.
//
//   PRESS n C PROGRAM.COM [ARGS...]       Ctrl-C into the BIOS's keyboard
//                                         buffer, n ticks after the start
//   PRESS n B PROGRAM.COM [ARGS...]       Ctrl-Break (INT 1Bh) instead
//   PRESS n E PROGRAM.COM [ARGS...]       Enter
//   PRESS n E:TEXT PROGRAM.COM [ARGS...]  TEXT and Enter typed at once
//                                         (at most 15 keys), then Enter
//
// The program's standard input and output are PRESS's, and so its
// errorlevel: PRESS ends with the program's, or with 124 when DOS could not
// start it and 125 for a wrong command line.
#include <cstddef>
#include <cstdint>

#include "dos/runtime.hpp"

extern "C" void press_on_tick();
extern "C" volatile std::uint16_t press_ticks_left;
extern "C" volatile std::uint16_t press_key;
extern "C" volatile std::uint8_t press_break;
extern "C" bklink::dos::FarPointer press_old_tick;

namespace {

using namespace bklink::dos;

constexpr int NOT_STARTED = 124;
constexpr int USAGE = 125;
constexpr std::uint8_t TIMER_TICK = 0x1C;
// Key words as the BIOS puts them in its buffer: scan code, ASCII.
constexpr std::uint16_t CTRL_C = 0x2E03;
constexpr std::uint16_t ENTER = 0x1C0D;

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
        "movl %%esp, %%cs:press_saved_esp\n\t"
        "int $0x21\n\t"
        "movw %%cs, %%bp\n\t"
        "movw %%bp, %%ss\n\t"
        "movl %%cs:press_saved_esp, %%esp\n\t"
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

// Types `key` at once (INT 16h function 05h): false when the buffer is full.
bool type(std::uint16_t key) {
    std::uint16_t ax = 0x0500;
    asm volatile("int $0x16" : "+a"(ax) : "c"(key));
    return (ax & 0xFF) == 0;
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
    const char* key = argc >= 4 ? argv[2] : "";
    const bool known = (key[0] == 'C' || key[0] == 'B' || key[0] == 'E') &&
                       (key[1] == '\0' || (key[0] == 'E' && key[1] == ':'));
    if (!known || number(argv[1]) == 0) {
        say("usage: PRESS n C|B|E|E:TEXT PROGRAM.COM [ARGS...]\r\n");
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
        say("PRESS: DOS would not give up the memory\r\n");
        return NOT_STARTED;
    }
    if (key[1] == ':') {
        for (const char* c = key + 2; *c != '\0'; ++c) {
            type(static_cast<std::uint8_t>(*c));
        }
        type(ENTER);
    }

    press_break = key[0] == 'B' ? 1 : 0;
    press_key = key[0] == 'C' ? CTRL_C : ENTER;
    press_old_tick = vector(TIMER_TICK);
    press_ticks_left = static_cast<std::uint16_t>(number(argv[1]));
    set_vector(TIMER_TICK,
               {offset_of(reinterpret_cast<const void*>(&press_on_tick)), code_segment()});
    const int status = exec(argv[3], tail);
    set_vector(TIMER_TICK, press_old_tick);
    if (status < 0) {
        say("PRESS: DOS could not start the program\r\n");
        return NOT_STARTED;
    }
    return status;
}
