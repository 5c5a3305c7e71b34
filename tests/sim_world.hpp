// A whole simulated machine for in-process runs: virtual clock, 8250s with
// scripted BK-0010s, a captured console and a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "line.hpp"
#include "platform.hpp"
#include "program.hpp"
#include "sim8250.hpp"
#include "sim_bk.hpp"

namespace bklink::testing {

using Bytes = std::vector<std::uint8_t>;

class StringSink : public ByteSink {
  public:
    void write(const char* data, std::size_t size) override {
        bytes.append(data, size);
        writes.push_back(size);
    }
    std::string bytes;
    std::vector<std::size_t> writes;
};

// The machine.  Tick 0 of the program starts at clock time 0 unless a test
// moves the start; a run that has not ended after an hour of virtual time
// fails instead of hanging.
struct SimWorld {
    explicit SimWorld(std::uint32_t start_tick = 1000, std::int64_t phase_ns = 0,
                      Encoding encoding = Encoding::utf8)
        : ticks(clock, start_tick, phase_ns),
          tick_clock(ticks),
          ports(clock, ticks),
          out(sink, encoding, Buffering::immediate) {
        clock.set_deadline(3600LL * 1000000000);
    }

    sim::Sim8250& uart(int base = COM1_BASE) { return ports.uart(base); }
    // Lets the line run on after the program has ended, so that a byte it
    // left in THR reaches the peer.
    void drain() { clock.advance(20LL * 1000000000); }
    System system() { return System{ports, tick_clock, out, *files}; }
    // Virtual time at which the program's tick count reaches `tick`.
    static std::int64_t tick_ns(std::int64_t tick) { return ticks_to_ns(tick); }

    sim::SimClock clock;
    sim::SimTickSource ticks;
    BiosTickClock tick_clock;
    sim::SimPorts ports;
    StringSink sink;
    Console out;
    std::unique_ptr<Files> files = make_system_files();  // as the programs have them
};

// Runs each test in a fresh scratch directory: the programs take names of
// at most 12 characters, so their files live in the working directory.
class InScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::string tmpl = (std::filesystem::temp_directory_path() / "bklink-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }

    static void write_file(const std::string& name, const Bytes& bytes) {
        std::ofstream f(name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes read_file(const std::string& name) {
        std::ifstream f(name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

  private:
    std::filesystem::path old_;
    std::filesystem::path dir_;
};

// The C library's character type (LC_CTYPE) set to `name` for as long as
// it lives, as the programs take it from the environment.
class CtypeLocale {
  public:
    explicit CtypeLocale(const char* name) : old_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, old_.c_str()); }
    CtypeLocale(const CtypeLocale&) = delete;
    CtypeLocale& operator=(const CtypeLocale&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

// Names the cases of a parameterised test after their `name` field.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& p) const {
        return p.param.name;
    }
};

// Shows a case of a parameterised test by its name, not by its bytes.
template <class Case, class = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace bklink::testing
