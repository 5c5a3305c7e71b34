// Writes the seed corpora, fuzz/corpus/sendel and fuzz/corpus/recvel, from
// the cases of the programs' tests:  bklink_fuzz_seeds <fuzz/corpus>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "recvel_case.hpp"
#include "sendel_case.hpp"

namespace bklink::fuzz {
namespace {

namespace fs = std::filesystem;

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
    Reader in(bytes.data(), bytes.size());
    if (write(read(in)) != bytes) {
        std::fprintf(stderr, "bklink_fuzz_seeds: %s does not read back as written\n", name.c_str());
        std::exit(1);
    }
}

SendelCase sending(std::vector<std::string> args, Pieces file) {
    SendelCase c;
    c.args = std::move(args);
    c.file = std::move(file);
    return c;
}

SendelCase sending(std::vector<std::string> args, Bytes file) {
    return sending(std::move(args), Pieces{literal(std::move(file))});
}

Spot spot(std::uint16_t at, bool from_end = false, std::uint16_t every = 0) {
    Spot s;
    s.at = at;
    s.from_end = from_end;
    s.every = every;
    return s;
}

LineEvent event(LineEvent::Kind kind, Spot where, std::int64_t ns) {
    LineEvent e;
    e.kind = kind;
    e.spot = where;
    e.ns = ns;
    return e;
}

void sendel_seeds(const fs::path& dir) {
    const auto seed = [&](const std::string& name, const SendelCase& c) {
        const Bytes bytes = write_sendel_case(c);
        check_round_trip(name, bytes, read_sendel_case, write_sendel_case);
        write_seed(dir, name, bytes);
    };
    seed("usage", sending({}, Bytes{}));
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
        seed("refused-" + std::to_string(i), sending(refused[i], {1}));
    }
    const std::vector<std::vector<std::string>> options = {
        {"/Com2", "/19200"}, {"/2400", "/110"}, {"/38400"}, {"/-9600"}, {"/70000"}, {"/ +115200"},
    };
    for (std::size_t i = 0; i < options.size(); ++i) {
        std::vector<std::string> args = {"E.BIN"};
        args.insert(args.end(), options[i].begin(), options[i].end());
        seed("options-" + std::to_string(i), sending(args, Bytes{}));
    }
    SendelCase missing = sending({"NoSuch.Pbk", "/COM2"}, Bytes{});
    missing.file_exists = false;
    seed("missing", missing);
    seed("not-a-file", [] {
        SendelCase c = sending({"."}, Bytes{});
        c.file_exists = false;
        return c;
    }());
    seed("empty-raw", sending({"EMPTY"}, Bytes{}));
    seed("text", sending({"NOTE.Tbk"}, {'A', 'B', 0x0D, 0x0A, 'C'}));
    seed("raw-crs", sending({"NOTE.bin"}, {'A', 'B', 0x0D, 0x0A, 'C', 0xFF, 0x1A}));
    seed("text-only-crs", sending({"CR.TBK"}, {0x0D, 0x0D, 0x0D}));
    seed("image", sending({"GAME.PBK", "/COM2"}, {0x00, 0x02, 0x03, 0x00, 7, 8, 9, 10, 11}));
    seed("image-padded", sending({"S.pbk"}, {0x00, 0x10, 0x02, 0x00}));
    seed("image-short", sending({"T.PBK"}, {0x00, 0x10, 0x02}));
    seed("image-12-chars", sending({"ABCDEFGH.PBK"}, {0, 0, 0, 0}));
    seed("dot-in-dir", sending({"A.B/X"}, {0x00, 0x02, 0x01, 0x00, 9}));

    const Bytes game = {0x00, 0x02, 0x03, 0x00, 7, 8, 9};
    SendelCase wrong = sending({"GAME.PBK"}, game);
    wrong.answer = 0xAA;
    seed("sync-wrong", wrong);
    SendelCase none = wrong;
    none.answer.reset();
    seed("sync-none", none);
    SendelCase damaged = wrong;
    damaged.answer = 0x55;
    damaged.answer_framing_error = true;
    seed("sync-framing", damaged);
    SendelCase late = wrong;
    late.answer = 0x55;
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
    seed("long-refused", long_run(sending({"BIG.BIN"}, Pieces{run_of(65536, 'x')})));
    seed("long-raw", long_run(sending({"BIG.BIN"}, Pieces{ramp_of(0xFFFF, 0)})));
    // 63 characters and CR LF a line, 65048 bytes to send, announced as a
    // negative length; the BK-0010 holds the line every 4000 bytes, through
    // to the end, and once for longer than a send may wait
    SendelCase held = long_run(sending(
        {"LINES.TBK", "/32767"}, Pieces{ramp_of(63, '@'), literal({0x0D, 0x0A}), repeated(66000)}));
    held.events = {event(LineEvent::cts_off, spot(2000, false, 4000), ticks_to_ns(2)),
                   event(LineEvent::thr_busy, spot(40000), ticks_to_ns(5)),
                   event(LineEvent::noise, spot(0, true), 0)};
    seed("long-held", held);

    SendelCase busy = sending({"D.BIN"}, {1, 2, 3, 4});
    busy.events = {event(LineEvent::thr_busy, spot(4), ticks_to_ns(5))};  // as long as it can be
    seed("thr-busy", busy);
    SendelCase cts = sending({"C.TBK"}, {'a', 0x0D, 'b', 'c'});
    cts.events = {event(LineEvent::cts_off_at_start, spot(0), ticks_to_ns(3)),
                  event(LineEvent::cts_off, spot(2), ticks_to_ns(4)),
                  event(LineEvent::noise, spot(3), 0)};
    seed("cts-off", cts);
    SendelCase stops = sending({"S.PBK"}, {0, 1, 4, 0, 1, 2, 3, 4});
    stops.events = {event(LineEvent::cts_off_forever, spot(3), 0)};
    seed("cts-off-for-good", stops);
    SendelCase midnight = sending({"M.TXT"}, {'m', 'n'});
    midnight.machine.start_tick = TICKS_PER_DAY - 2;
    midnight.machine.access_ns = 200'000;
    seed("midnight", midnight);
}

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
    framing.faults = {fault(StreamFault::framing_error, spot(4 + 2))};
    seed("framing-error", framing);
    RecvelCase overrun = receiving("GAME.PBK\n\n", stream_of(eight));
    overrun.faults = {fault(StreamFault::overrun, spot(1))};
    seed("overrun", overrun);
    seed("end-of-input", receiving("", stream_of({1, 2})));
    seed("empty-name", receiving("\n", Bytes{}));
    seed("no-such-dir", receiving("NO/SUCH/DIR\n", Bytes{}));
    seed("name-too-long", receiving("ABCDEFGH.IJKL\n", Bytes{}));
    seed("name-12-chars", receiving("ABCDEFGH.PBK\n\n", stream_of({5})));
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
    paused.fit_length = true;
    paused.long_run = true;
    paused.faults = {fault(StreamFault::pause, spot(1000, false, 4096), ticks_to_ns(12)),
                     fault(StreamFault::pause, spot(0, true), ticks_to_ns(21))};
    seed("long-pauses", paused);
}

}  // namespace
}  // namespace bklink::fuzz

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bklink_fuzz_seeds <corpus directory>\n");
        return 1;
    }
    const std::filesystem::path top = argv[1];
    bklink::fuzz::sendel_seeds(top / "sendel");
    bklink::fuzz::recvel_seeds(top / "recvel");
    return 0;
}
