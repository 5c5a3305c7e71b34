// The small runtime of the DOS programs: what a DOS C library would give
// them, and no more.
//
// A program is one .COM file in the tiny model: code, data and stack share
// one 64 KB segment (CS = DS = ES = SS), pointers are 16-bit offsets into it
// held in 32 bits.  g++ -m16 writes 386 code with operand-size prefixes, so
// the programs need a 386 or later; the start-up code (start.S) says so on
// an older CPU and ends before any such code runs.
//
// Start-up (start.S, then runtime.cpp) checks the CPU and the memory,
// zeroes .bss, catches Ctrl-C (INT 23h) and Ctrl-Break (INT 1Bh) into the
// break flag below, answers DOS's critical errors (INT 24h) with "fail" so
// that the call in question returns an error, runs the static
// constructors and calls main(argc, argv) with the PSP's command tail
// split at blanks.  exit() and a return from main run the static
// destructors, put INT 1Bh back and end through INT 21h function 4Ch; DOS
// closes the open handles and puts INT 23h and INT 24h back itself.
//
// No heap, no exceptions, no RTTI, no iostreams: operator new does not
// exist, and the few functions that the compiler calls on its own are in
// support.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bklink::dos {

// The handles every program starts with.
constexpr int STDIN = 0;
constexpr int STDOUT = 1;
constexpr int STDERR = 2;

// The errorlevel of a program that the runtime itself ends: no 386, too
// little memory, or a function that a program without a heap must never
// reach (support.cpp).
constexpr int EXIT_RUNTIME = 125;

// Ends the program with the low 8 bits of `status` as its errorlevel.
// Static destructors run first, in the reverse order of their
// construction, so that buffered output and files are written out.
[[noreturn]] void exit(int status);

// Writes `message` to STDERR (the screen even when standard output is
// redirected) and ends with EXIT_RUNTIME.
[[noreturn]] void fatal(const char* message);

// --- Interrupt vectors (INT 21h functions 35h and 25h) ------------------

// A far address: an offset in a segment.
struct FarPointer {
    std::uint16_t offset = 0;
    std::uint16_t segment = 0;
};
// The program's segment: CS, which is also DS, ES and SS.
std::uint16_t code_segment();
// The handler of interrupt `number`.
FarPointer vector(std::uint8_t number);
// Makes `handler` the handler of interrupt `number`.  A program that
// takes a vector other than INT 22h to 24h gives it back before it ends.
void set_vector(std::uint8_t number, FarPointer handler);

// --- Files and devices (INT 21h) ---------------------------------------
// Every call returns a count, a handle or 0 on success, and a negative DOS
// error code on failure (-2 file not found, -3 path not found, -4 no handle
// left, -5 access denied, -6 invalid handle ...).  A name is a C string,
// passed to DOS as it stands.

// Opens `name` for reading (function 3Dh, mode 0): the handle.
int open_read(const char* name);
// Opens an existing `name` for writing (function 3Dh, mode 1), its
// contents kept: the handle.
int open_write(const char* name);
// Creates `name`, or empties it if it exists (function 3Ch, attributes 0):
// the handle, open for reading and writing.
int create(const char* name);
// Reads up to `size` bytes (function 3Fh): the count, 0 at the end.  From
// the console DOS returns one line, with its CR LF, once Enter is pressed.
int read(int handle, void* data, std::size_t size);
// Writes `size` bytes (function 40h): the count, less than `size` on a
// full disk.  On STDOUT this keeps `> FILE` working.  A write of 0 bytes
// cuts the file off at the handle's position.
int write(int handle, const void* data, std::size_t size);
// Puts what DOS holds of the file `handle` on the disk, its directory
// entry too: a duplicate of the handle (function 45h) closed (3Eh), which
// works from DOS 2 on: 0.
int commit(int handle);
// Closes `handle` (function 3Eh): 0.
int close(int handle);
// Moves the position of `handle` (function 42h) by `offset` from the
// start (origin 0), the position (1) or the end (2): the new position.
long seek(int handle, long offset, int origin);
// Whether `handle` is a device (the console, NUL, a printer) rather than a
// file: IOCTL function 4400h, bit 7 of the device word.  False also when
// DOS cannot tell (no such handle).
bool is_device(int handle);

// --- The BIOS tick count ------------------------------------------------

// The BIOS's ticks since midnight, the double word at 0040:006C: 18.2065
// a second, reset to 0 after 0x1800B0 of them.  One 32-bit read through
// FS, so the timer interrupt cannot split it.  The midnight flag at
// 0040:0070 is left to DOS, whose clock driver takes it to count the
// date on; callers see midnight as a count that went down.
std::uint32_t bios_ticks();

// A word of the BIOS data area, segment 0040h, at `offset`, through FS
// (which the compiled code never uses).
std::uint16_t bios_word(std::uint32_t offset);

// --- Port I/O -------------------------------------------------------------

inline std::uint8_t inb(std::uint16_t port) {
    std::uint8_t value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void outb(std::uint16_t port, std::uint8_t value) {
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

// --- Ctrl-C and Ctrl-Break --------------------------------------------------
// The program never ends on them by DOS's hand: INT 23h (DOS's Ctrl-C exit)
// and INT 1Bh (the BIOS's Ctrl-Break) only note them, and a wait that
// looks here ends the run in good order.  DOS calls INT 23h only when it
// finds Ctrl-C itself, in a console call (and DOSBox never does), so
// break_requested() also looks into the BIOS keyboard buffer.

// Whether Ctrl-C or Ctrl-Break has been pressed since the start or since
// clear_break().  Looks at every key waiting in the BIOS keyboard buffer,
// in place, so that a Ctrl-C behind other keys is seen; keys typed ahead
// (recvel's file name, typed before its prompt) stay for DOS to read.  A
// Ctrl-C or Ctrl-Break found there empties the buffer, as DOS does when it
// sees one.
bool break_requested();
// Forgets a Ctrl-C or Ctrl-Break noted so far.
void clear_break();

}  // namespace bklink::dos
