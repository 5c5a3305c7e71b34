// Writes the seed corpora, fuzz/corpus/sendel and fuzz/corpus/recvel, from
// the cases of the programs' tests, and fuzz/corpus/tty from those of the
// tty backend's:  bklink_fuzz_seeds <fuzz/corpus>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "recvel_case.hpp"
#include "sendel_case.hpp"
#include "tty_case.hpp"

namespace bklink::fuzz {
namespace {

namespace fs = std::filesystem;

// Creates the directory with its parents where needed and replaces a seed of the same name.
// Nothing is deleted, so after a seed is renamed its old file stays in the corpus beside the new
// one.
void write_seed(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::printf("%s/%s: %zu bytes\n", dir.filename().c_str(), name.c_str(), bytes.size());
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A seed reads back as the case it was written from.
template <class Case>
void check_round_trip(const std::string& name, const Bytes& bytes, Case (*read)(Reader&),
                      Bytes (*write)(const Case&)) {
    // The bytes are compared, not the cases. A case that the reader's limits change is caught: a
    // count of 5 arguments is read as 5 % 5 = 0, and a length of 17 as 17 % 17 = 0. A time between
    // two steps of the format passes, since the first write has already rounded it down.
    Reader in(bytes.data(), bytes.size());
    if (write(read(in)) != bytes) {
        std::fprintf(stderr, "bklink_fuzz_seeds: %s does not read back as written\n", name.c_str());
        // Ends the program before the bad seed is written; the seeds before it are already on
        // disk.
        std::exit(1);
    }
}

// What a seed does not set keeps SendelCase's defaults: the file exists, and the BK-0010 answers
// 0x55 after 2 ms with no events on the line.
SendelCase sending(std::vector<std::string> args, Pieces file) {
    SendelCase c;
    c.args = std::move(args);
    c.file = std::move(file);
    return c;
}

// Lets a seed give its file as a plain list of bytes. An empty file is spelled Bytes{}, as a bare
// {} would fit both overloads.
SendelCase sending(std::vector<std::string> args, Bytes file) {
    return sending(std::move(args), Pieces{literal(std::move(file))});
}

// Positions count from 0 in the stream on the line, not in the file: a raw file's first data byte
// is at 4, after the header, and an image's at 5, after the sync byte as well.
Spot spot(std::uint16_t at, bool from_end = false, std::uint16_t every = 0) {
    Spot s;
    s.at = at;
    s.from_end = from_end;
    s.every = every;
    return s;
}

// The value stays 0, so a noise event made here puts a zero byte in RBR.
LineEvent event(LineEvent::Kind kind, Spot where, std::int64_t ns) {
    LineEvent e;
    e.kind = kind;
    e.spot = where;
    e.ns = ns;
    return e;
}

void sendel_seeds(const fs::path& dir) {
    // Checks the bytes before writing them, so a seed that fails the round trip never reaches the
    // corpus.
    const auto seed = [&](const std::string& name, const SendelCase& c) {
        const Bytes bytes = write_sendel_case(c);
        check_round_trip(name, bytes, read_sendel_case, write_sendel_case);
        write_seed(dir, name, bytes);
    };
    seed("usage", sending({}, Bytes{}));
    // One command line for each reason to refuse. COM1X is no port and reads as the number 0, like
    // /0; 9600 lacks its slash; four arguments are one too many; ABCDEFGH.IJKL has 13 characters,
    // over the limit of 12; .BCDE has 5 with its dot, over 4. In the last, a backslash does not
    // end a folder, so the extension runs from the first dot.
    const std::vector<std::vector<std::string>> refused = {
        {"G.BIN", "/COM1X"},
        {"G.BIN", "/0"},
        {"G.BIN", "/COM2", "9600"},
        {"G.BIN", "/COM1", "/COM2", "/9600"},
        {"ABCDEFGH.IJKL"},
        {"A.BCDE"},
        {"D.X\\Y.BIN"},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // The file exists and holds a byte, so the refusal can only come from the command line.
        seed("refused-" + std::to_string(i), sending(refused[i], {1}));
    }
    // The speed is cut to a signed 16-bit number and divides 115200. 19200 gives divisor 6; 70000
    // becomes 4464 and gives 25; 38400 becomes -27136 and gives -4, which is stored as 65532. With
    // two speeds the last one counts, so /110 sets 1047.
    const std::vector<std::vector<std::string>> options = {
        {"/Com2", "/19200"}, {"/2400", "/110"}, {"/38400"}, {"/-9600"}, {"/70000"}, {"/ +115200"},
    };
    for (std::size_t i = 0; i < options.size(); ++i) {
        std::vector<std::string> args = {"E.BIN"};
        args.insert(args.end(), options[i].begin(), options[i].end());
        // The empty file keeps the stream to the 4 header bytes, which matters at divisors near
        // 65536, where one byte takes over 5 seconds.
        seed("options-" + std::to_string(i), sending(args, Bytes{}));
    }
    SendelCase missing = sending({"NoSuch.Pbk", "/COM2"}, Bytes{});
    missing.file_exists = false;
    seed("missing", missing);
    // The argument names a folder, so file_exists is off: there is no file to write under that
    // name.
    seed("not-a-file", [] {
        SendelCase c = sending({"."}, Bytes{});
        c.file_exists = false;
        return c;
    }());
    seed("empty-raw", sending({"EMPTY"}, Bytes{}));
    // A text file loses its CRs: 5 bytes here become 4 on the line, and the header announces 4.
    // The next seed has the same start under a raw name and keeps all its 7 bytes.
    seed("text", sending({"NOTE.Tbk"}, {'A', 'B', 0x0D, 0x0A, 'C'}));
    seed("raw-crs", sending({"NOTE.bin"}, {'A', 'B', 0x0D, 0x0A, 'C', 0xFF, 0x1A}));
    // Nothing is left once the CRs are dropped, so the header announces length 0 for a file that
    // is not empty.
    seed("text-only-crs", sending({"CR.TBK"}, {0x0D, 0x0D, 0x0D}));
    // The header says 3 bytes and 5 follow it: 7, 8 and 9 are sent, 10 and 11 are not.
    seed("image", sending({"GAME.PBK", "/COM2"}, {0x00, 0x02, 0x03, 0x00, 7, 8, 9, 10, 11}));
    // The header says 2 bytes and none follow, so the expected stream is filled up with two bytes
    // of 0xFF.
    seed("image-padded", sending({"S.pbk"}, {0x00, 0x10, 0x02, 0x00}));
    // Three bytes cannot hold the 4-byte header. This is found only after the port is opened,
    // unlike a bad command line.
    seed("image-short", sending({"T.PBK"}, {0x00, 0x10, 0x02}));
    seed("image-12-chars", sending({"ABCDEFGH.PBK"}, {0, 0, 0, 0}));
    // The extension is looked for after the last slash, so X has none and counts as raw. Its
    // length word, 1, equals the 5 - 4 bytes after it, so the content looks like a program image
    // too.
    seed("dot-in-dir", sending({"A.B/X"}, {0x00, 0x02, 0x01, 0x00, 9}));

    const Bytes game = {0x00, 0x02, 0x03, 0x00, 7, 8, 9};
    SendelCase wrong = sending({"GAME.PBK"}, game);
    wrong.answer = 0xAA;
    seed("sync-wrong", wrong);
    SendelCase none = wrong;
    none.answer.reset();
    seed("sync-none", none);
    // The value is the right one again, so the framing error alone makes the sync fail.
    SendelCase damaged = wrong;
    damaged.answer = 0x55;
    damaged.answer_framing_error = true;
    seed("sync-framing", damaged);
    SendelCase late = wrong;
    late.answer = 0x55;
    // With the sync byte's own 1 ms at 9600 bit/s the answer lands just past 9 ticks, near the end
    // of the 10-tick wait, where the harness accepts both an answer and a time-out.
    late.answer_delay_ns = ticks_to_ns(9);
    seed("sync-late", late);
    SendelCase stale = sending({"GAME.PBK"}, {0x00, 0x02, 0x00, 0x00});
    stale.stale_byte = true;
    seed("stale-byte", stale);

    // Long transfers, a few bytes each.  Only a few: a run of one costs as
    // much as a hundred short ones, and the fuzzer finds faults deep in a
    // transfer sooner from short cases made long than from long seeds.
    const auto long_run = [](SendelCase c) {
        c.long_run = true;
        return c;
    };
    // 65536 data bytes are one more than the header's 16-bit length can carry; the next seed has
    // 65535, the most that it can.
    seed("long-refused", long_run(sending({"BIG.BIN"}, Pieces{run_of(65536, 'x')})));
    seed("long-raw", long_run(sending({"BIG.BIN"}, Pieces{ramp_of(0xFFFF, 0)})));
    // 63 characters and CR LF a line, 65048 bytes to send, announced as a
    // negative length; the BK-0010 holds the line every 4000 bytes, through
    // to the end, and once for longer than a send may wait
    SendelCase held = long_run(sending(
        {"LINES.TBK", "/32767"}, Pieces{ramp_of(63, '@'), literal({0x0D, 0x0A}), repeated(66000)}));
    // Holding CTS for 2 ticks stays under the 3 that out_port waits; holding THR for 5 goes over
    // it.
    held.events = {event(LineEvent::cts_off, spot(2000, false, 4000), ticks_to_ns(2)),
                   event(LineEvent::thr_busy, spot(40000), ticks_to_ns(5)),
                   event(LineEvent::noise, spot(0, true), 0)};
    seed("long-held", held);

    SendelCase busy = sending({"D.BIN"}, {1, 2, 3, 4});
    // Byte 4 is the first data byte, after the header. The format stores at most 65535 steps of 5
    // us, about 0.328 s, and 6 ticks would need about 0.330 s, so 5 is the longest whole number of
    // ticks.
    busy.events = {event(LineEvent::thr_busy, spot(4), ticks_to_ns(5))};  // as long as it can be
    seed("thr-busy", busy);
    SendelCase cts = sending({"C.TBK"}, {'a', 0x0D, 'b', 'c'});
    // The spot of cts_off_at_start is not used. Spots 2 and 3 are the header's length bytes, so
    // these events come before any data byte.
    cts.events = {event(LineEvent::cts_off_at_start, spot(0), ticks_to_ns(3)),
                  event(LineEvent::cts_off, spot(2), ticks_to_ns(4)),
                  event(LineEvent::noise, spot(3), 0)};
    seed("cts-off", cts);
    SendelCase stops = sending({"S.PBK"}, {0, 1, 4, 0, 1, 2, 3, 4});
    // In an image's stream byte 0 is the sync byte, so spot 3 is the low byte of the length: the
    // line stops within the header.
    stops.events = {event(LineEvent::cts_off_forever, spot(3), 0)};
    seed("cts-off-for-good", stops);
    SendelCase midnight = sending({"M.TXT"}, {'m', 'n'});
    // The tick count starts 2 short of a full day, so it soon wraps to 0 and a wait has to be
    // measured across the wrap.
    midnight.machine.start_tick = TICKS_PER_DAY - 2;
    midnight.machine.access_ns = 200'000;
    seed("midnight", midnight);
}

// Puts a header before the data: address 0x0200, then the length, both low byte first, so 8 bytes
// give 00 02 08 00. The data must not exceed 65535 bytes, or the length wraps.
Bytes stream_of(const Bytes& data) {
    Bytes s = {0x00, 0x02, static_cast<std::uint8_t>(data.size() & 0xFF),
               static_cast<std::uint8_t>(data.size() >> 8)};
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

RecvelCase receiving(const std::string& input, Pieces stream) {
    RecvelCase c;
    c.input.assign(input.begin(), input.end());
    c.stream = std::move(stream);
    return c;
}

RecvelCase receiving(const std::string& input, Bytes stream) {
    return receiving(input, Pieces{literal(std::move(stream))});
}

// The time matters for a pause; the framing error and overrun seeds leave it at 0.
StreamFault fault(StreamFault::Kind kind, Spot where, std::int64_t ns = 0) {
    StreamFault f;
    f.kind = kind;
    f.spot = where;
    f.ns = ns;
    return f;
}

void recvel_seeds(const fs::path& dir) {
    const auto seed = [&](const std::string& name, const RecvelCase& c) {
        const Bytes bytes = write_recvel_case(c);
        check_round_trip(name, bytes, read_recvel_case, write_recvel_case);
        write_seed(dir, name, bytes);
    };
    const Bytes eight = {10, 20, 30, 40, 50, 60, 70, 0xFF};
    seed("whole", receiving("GAME.PBK\n\n", stream_of(eight)));
    seed("length-zero", receiving("E.PBK\n\n", {0x00, 0x02, 0x00, 0x00}));
    // The first four bytes stand where the header goes and announce 65535 bytes, but only 100
    // follow.
    RecvelCase unpaced = receiving("BIG.PBK\n\n", Pieces{run_of(4, 0xFF), run_of(100, 0x77)});
    unpaced.unpaced = true;
    seed("unpaced-stops", unpaced);
    RecvelCase timeouts = receiving("GAME.PBK\n\n", stream_of(eight));
    // 60 ticks in three pauses: one pause is at most 24 ticks
    timeouts.faults = {fault(StreamFault::pause, spot(1), ticks_to_ns(20)),
                       fault(StreamFault::pause, spot(1), ticks_to_ns(20)),
                       fault(StreamFault::pause, spot(1), ticks_to_ns(20)),
                       fault(StreamFault::pause, spot(4 + 2), ticks_to_ns(12))};
    seed("time-outs", timeouts);
    RecvelCase framing = receiving("GAME.PBK\n\n", stream_of(eight));
    // Written as header plus offset: 4 + 2 is the third data byte. The overrun below falls on byte
    // 1 instead, inside the header.
    framing.faults = {fault(StreamFault::framing_error, spot(4 + 2))};
    seed("framing-error", framing);
    RecvelCase overrun = receiving("GAME.PBK\n\n", stream_of(eight));
    overrun.faults = {fault(StreamFault::overrun, spot(1))};
    seed("overrun", overrun);
    // The input ends before a name is given, though a whole stream is on offer.
    seed("end-of-input", receiving("", stream_of({1, 2})));
    seed("empty-name", receiving("\n", Bytes{}));
    seed("no-such-dir", receiving("NO/SUCH/DIR\n", Bytes{}));
    seed("name-too-long", receiving("ABCDEFGH.IJKL\n", Bytes{}));
    seed("name-12-chars", receiving("ABCDEFGH.PBK\n\n", stream_of({5})));
    // The header announces 8 bytes and the line goes quiet after 2.
    seed("stream-stops", receiving("X\n\n", {0x00, 0x02, 0x08, 0x00, 1, 2}));
    RecvelCase slow = receiving("S.BK\nmore\n", stream_of({1, 2, 3}));
    slow.delay_ns = 5'000'000;
    slow.machine.access_ns = 200'000;
    slow.machine.start_tick = TICKS_PER_DAY - 3;
    seed("slow-midnight", slow);

    // A long transfer, a few bytes: one only, see sendel_seeds.  A time-out
    // every 4096 bytes, through to the end, and two at the last byte.
    RecvelCase paused =
        receiving("BIG.PBK\n\n", Pieces{literal({0x00, 0x02}), ramp_of(0xFFFF + 2, 0)});
    // The ramp's two extra bytes fill the length's place in the header, which leaves 65535 data
    // bytes, the most a 16-bit length can name.
    paused.fit_length = true;
    paused.long_run = true;
    paused.faults = {fault(StreamFault::pause, spot(1000, false, 4096), ticks_to_ns(12)),
                     fault(StreamFault::pause, spot(0, true), ticks_to_ns(21))};
    seed("long-pauses", paused);
}

TtyOp op(TtyOp::Kind kind, std::uint8_t arg = 0) {
    TtyOp o;
    o.kind = kind;
    o.arg = arg;
    return o;
}

// out_port for each byte, after the divisor of 9600 bit/s.
std::vector<TtyOp> sends(const std::string& bytes) {
    // The argument is an index into DIVISORS, not a divisor; receives() uses index 1 in the same
    // way.
    std::vector<TtyOp> ops = {op(TtyOp::set_divisor, 0)};
    for (const char b : bytes) {
        ops.push_back(op(TtyOp::send, static_cast<std::uint8_t>(b)));
    }
    return ops;
}

// in_port `count` times, after the divisor 13.
std::vector<TtyOp> receives(std::size_t count) {
    std::vector<TtyOp> ops = {op(TtyOp::set_divisor, 1)};
    ops.insert(ops.end(), count, op(TtyOp::receive));
    return ops;
}

// Bytes come as int so that characters and numbers such as 0xFF can stand in one braced list; each
// is then cut to 8 bits.
std::vector<TtyIncoming> incoming(const std::vector<std::pair<int, TtyIncoming::Mark>>& bytes) {
    std::vector<TtyIncoming> in;
    for (const auto& [byte, mark] : bytes) {
        TtyIncoming b;
        b.byte = static_cast<std::uint8_t>(byte);
        b.mark = mark;
        in.push_back(b);
    }
    return in;
}

TtyCase on_tty(std::vector<TtyOp> ops, bool modem_lines = false) {
    TtyCase c;
    c.ops = std::move(ops);
    c.modem_lines = modem_lines;
    return c;
}

// The answers of wait_output, wait_input and sleep (see tty_fuzz.cpp).
constexpr std::uint8_t ROOM = 0;
constexpr std::uint8_t TIME_UP = 3;
constexpr std::uint8_t EINTR_ONLY = 4;
constexpr std::uint8_t SIGNAL = 5;
constexpr std::uint8_t HUNG_UP = 6;

// Each seed pairs a list of port operations with scripted answers for the system calls they lead
// to. Variants copy an earlier case and replace one list, so a change to a base case such as full,
// marks or drain changes its variants too.
void tty_seeds(const fs::path& dir) {
    const auto seed = [&](const std::string& name, const TtyCase& c) {
        write_seed(dir, name, write_tty_case(c));
    };
    seed("pty-transfer", on_tty(sends("HELLO")));
    TtyCase full = on_tty(sends("FULL"));
    full.answers[call_write] = {1, 0, 0, 1};  // the second byte finds the pty full
    full.answers[call_wait_output] = {TIME_UP, EINTR_ONLY, TIME_UP, ROOM, ROOM};
    seed("pty-full", full);
    // Keeps the write answers of the full pty, so the run gets to the same wait and only the
    // outcome of that wait differs.
    TtyCase signal = full;
    signal.answers[call_wait_output] = {TIME_UP, SIGNAL};
    seed("pty-full-signal", signal);
    TtyCase hangup = full;
    hangup.answers[call_wait_output] = {TIME_UP, HUNG_UP};
    seed("pty-full-hangup", hangup);

    TtyCase modem = on_tty(sends("CTS"), true);
    // Goes in front of the divisor that sends() puts first, so MCR is written before anything
    // else.
    modem.ops.insert(modem.ops.begin(), op(TtyOp::write_mcr, 0x02));
    modem.answers[call_modem_status] = {1, 1, 0};  // CTS off, then on
    modem.answers[call_write] = {0, 0, 1};
    modem.answers[call_output_queue] = {4, 2, 0, 1, 0};
    seed("modem-queue", modem);
    // A USB adapter's driver that counts CTS changes: none for a while,
    // then off, off and on again, and off, on and off again between looks.
    TtyCase counted = on_tty(sends("COUNTED"), true);
    counted.counts_cts = true;
    counted.answers[call_cts_changes] = {0, 0, 1, 0, 0, 1, 2, 0, 3, 0, 0, 1};
    seed("cts-counted", counted);
    // An 8250 whose FIFO trigger is set for the run and put back.
    TtyCase trigger = on_tty(receives(3), true);
    trigger.has_rx_trigger = true;
    // Two bytes for three receives: the last call finds nothing waiting.
    trigger.incoming = incoming({{1, TtyIncoming::plain}, {2, TtyIncoming::plain}});
    seed("rx-trigger", trigger);

    // 'A', a received 0xFF, 0x55 with a framing error, a break, 0xFF then a
    // byte that is no mark, 'B', with the marks split over the reads.
    TtyCase marks = on_tty(receives(8));
    // A break is given as a zero byte with a framing error. There are more receives than entries
    // here, so the calls do not run out before the marks do.
    marks.incoming = incoming({{'A', TtyIncoming::plain},
                               {0xFF, TtyIncoming::plain},
                               {0x55, TtyIncoming::framing},
                               {0x00, TtyIncoming::framing},
                               {0x7E, TtyIncoming::loose_escape},
                               {'B', TtyIncoming::plain}});
    marks.answers[call_read] = {0, 1, 1, 2, 1, 1, 2, 0, 3, 1};
    seed("receive-marks", marks);
    TtyCase overruns = on_tty(receives(5), true);
    overruns.counts_overruns = true;
    overruns.incoming = incoming({{1, TtyIncoming::plain},
                                  {2, TtyIncoming::plain},
                                  {3, TtyIncoming::framing},
                                  {4, TtyIncoming::plain},
                                  {5, TtyIncoming::plain}});
    overruns.answers[call_overrun_count] = {0, 2, 1, 0xF3};  // then the driver keeps no count
    seed("receive-overruns", overruns);
    TtyCase read_hangup = marks;
    read_hangup.answers[call_read] = {2, 0, 0xF0};
    seed("receive-hangup", read_hangup);

    TtyCase vanish = on_tty(sends("GONE"));
    const std::vector<TtyOp> more = receives(3);
    vanish.ops.insert(vanish.ops.end(), more.begin(), more.end());
    vanish.incoming = incoming({{7, TtyIncoming::plain}, {8, TtyIncoming::plain}});
    // Counts calls to the system, not operations: the case has only 9 of those, 5 for sending and
    // 4 for receiving.
    vanish.vanish_at_call = 20;
    vanish.vanish_error = 1;  // ENXIO
    seed("vanish", vanish);

    // The end of a transfer: the drain cut short by EINTR, by a signal, or
    // by a device that hung up.
    TtyCase drain = on_tty(sends("END"), true);
    // Reading LSR after the last byte stands for the end of the transfer, where the drain is
    // played.
    drain.ops.push_back(op(TtyOp::read_lsr_n, 4));
    drain.answers[call_drain] = {2, 0};
    seed("drain", drain);
    TtyCase drain_signal = drain;
    drain_signal.answers[call_drain] = {3};
    seed("drain-signal", drain_signal);
    TtyCase drain_hangup = on_tty(sends("END"));
    drain_hangup.ops.push_back(op(TtyOp::read_lsr_n, 4));
    drain_hangup.answers[call_drain] = {0xF0};  // EIO
    seed("drain-hangup", drain_hangup);

    // Written out by hand because sends() and receives() would both set a divisor first; here the
    // run only polls the status registers.
    TtyCase waits = on_tty({op(TtyOp::read_lsr_n, 6), op(TtyOp::read_msr), op(TtyOp::read_msr),
                            op(TtyOp::read_msr), op(TtyOp::read_lsr_n, 6)},
                           true);
    waits.answers[call_wait_input] = {0, EINTR_ONLY};
    waits.answers[call_sleep] = {6, 7};  // EINTR, then a signal
    seed("waits-signal", waits);

    TtyCase rates = on_tty({});
    // The index is 8 bits wide, so DIVISORS must stay under 256 entries for this loop to end.
    for (std::uint8_t i = 0; i < DIVISORS.size(); ++i) {
        rates.ops.push_back(op(TtyOp::set_divisor, i));
    }
    rates.answers[call_rate] = {0, 1, 2, 3, 4, 5, 0xF0};
    seed("rates", rates);
    TtyCase registers =
        on_tty({op(TtyOp::other, 0x04), op(TtyOp::other, 0x05), op(TtyOp::other, 0x06),
                op(TtyOp::other, 0x07), op(TtyOp::other, 0x18), op(TtyOp::other, 0x1B),
                op(TtyOp::write_thr, 0x41), op(TtyOp::write_mcr, 0x03), op(TtyOp::read_rbr)});
    seed("registers", registers);

    // Starts at 1, as step 0 refuses nothing. The number is part of the seed's name, so reordering
    // TtyOpenStep changes what an existing name stands for.
    for (unsigned step = 1; step < OPEN_STEPS; ++step) {
        TtyCase refused = on_tty(sends("X"), true);
        refused.open_step = static_cast<TtyOpenStep>(step);
        seed("open-refused-" + std::to_string(step), refused);
    }
    TtyCase ioport = on_tty(sends("X"));
    ioport.name = TtyCase::ioport;
    seed("open-ioport", ioport);
    TtyCase unset = on_tty(sends("X"));
    unset.name = TtyCase::unset;
    seed("open-default-device", unset);
}

}  // namespace
}  // namespace bklink::fuzz

// The three corpora do not depend on each other. A seed that fails its round trip ends the run
// with status 1, and the corpora after it are then not written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bklink_fuzz_seeds <corpus directory>\n");
        return 1;
    }
    const std::filesystem::path top = argv[1];
    bklink::fuzz::sendel_seeds(top / "sendel");
    bklink::fuzz::recvel_seeds(top / "recvel");
    bklink::fuzz::tty_seeds(top / "tty");
    return 0;
}
