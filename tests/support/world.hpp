// A whole simulated machine for one in-process program run, for the tests
// and the fuzz targets alike: a virtual clock, 8250s with scripted BK-0010s,
// a captured console and the system's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "program.hpp"
#include "sim8250.hpp"
#include "tick_clock.hpp"
#include "uart.hpp"

namespace bklink::testing {

using Bytes = std::vector<std::uint8_t>;

// The parts in order, as one.
Bytes cat(std::initializer_list<Bytes> parts);

// Console bytes as the program wrote them, each write apart, with the
// virtual time it came at when a clock is given.
class StringSink : public ByteSink {
  public:
    explicit StringSink(const sim::SimClock* clock = nullptr) : clock_(clock) {}
    void write(const char* data, std::size_t size) override;

    struct Write {
        std::size_t at;  // where its text starts in `bytes`
        std::size_t size;
        std::int64_t ns;  // 0 without a clock
    };
    std::string_view text(const Write& w) const {
        return std::string_view(bytes).substr(w.at, w.size);
    }
    // The size of each write, in order.
    std::vector<std::size_t> sizes() const;

    std::string bytes;
    std::vector<Write> writes;

  private:
    const sim::SimClock* clock_;
};

// Standard input that holds `text`, then ends.
class StringInput : public Input {
  public:
    explicit StringInput(std::string text = "") : text_(std::move(text)) {}
    int get() override {
        if (next_ == text_.size()) {
            return -1;
        }
        return static_cast<unsigned char>(text_[next_++]);
    }
    // How much has been read.
    std::size_t taken() const { return next_; }

  private:
    std::string text_;
    std::size_t next_ = 0;
};

// Files of a test's own making: each one made on the heap and handed out
// through adopt(), deleted when given back.  Their names are in `syntax`.
class HeapFiles : public Files {
  public:
    PathSyntax path_syntax() const override { return syntax; }
    PathSyntax syntax = PathSyntax::posix;

  protected:
    OpenFile adopt(std::unique_ptr<File> file) {
        return file ? OpenFile(*this, file.release()) : OpenFile();
    }
    void release(File& file) override { delete &file; }
};

// The ports of a run on one UART, whatever base is asked for.
class OnePort : public Ports {
  public:
    explicit OnePort(Uart& uart) : uart_(uart) {}
    Uart* open(int /*base*/, PortProblem& /*problem*/) override { return &uart_; }

  private:
    Uart& uart_;
};

// An interruption note that the test sets where a signal would come.
class NoteByHand : public Interruption {
  public:
    int pending() const override { return signal_number; }
    int signal_number = 0;
};

// How a run's machine is set up.  Tick 0 of the program is clock time 0,
// `phase_ns` into tick `start_tick` after midnight; every register access
// and tick-clock read takes `access_ns`.
struct MachineSetup {
    std::int64_t access_ns = sim::DEFAULT_ACCESS_NS;
    std::uint32_t start_tick = 1000;
    std::int64_t phase_ns = 0;
};

// The machine.  The console is unbuffered, so each print is one write; a
// run that has not ended after an hour of virtual time ends with
// sim::SimDeadline instead of hanging, unless the run sets a deadline of its
// own.
struct World {
    explicit World(const MachineSetup& m = {}, Encoding encoding = Encoding::utf8);

    sim::Sim8250& uart(int base = COM1_BASE) { return ports.uart(base); }
    System system() { return System{ports, tick_clock, out, *files, input, note}; }
    // A line on this machine, as a program makes it.
    Line line() { return Line(ports, tick_clock, out, note); }
    // Standard input of the run.
    void type(std::string text) { input = StringInput(std::move(text)); }
    // A signal (its number) comes at `ns` of virtual time.
    void interrupt_at(std::int64_t ns, int signal_number);
    // The line goes away at `ns` of virtual time, as a pulled adapter does.
    void lose_line_at(std::int64_t ns, std::string device, int os_error, int base = COM1_BASE);
    // The program's tick count at a moment of virtual time.
    std::int32_t tick_at(std::int64_t ns) const { return ticks.ticks_at(ns); }
    // Virtual time at which the program's tick count reaches `tick`.
    static std::int64_t tick_ns(std::int64_t tick) { return ticks_to_ns(tick); }
    // Lets the line run on for `ns` past any deadline, so that what the
    // program left in the transmitter reaches the peer.
    void drain(std::int64_t ns = 20'000'000'000);

    sim::SimClock clock;
    sim::SimTickSource ticks;
    BiosTickClock tick_clock;
    sim::SimPorts ports;
    StringSink sink;
    Console out;
    std::unique_ptr<Files> files;  // the system's, as the programs have them
    StringInput input;
    NoteByHand note;
};

}  // namespace bklink::testing
