// The registers that an 8250 keeps to itself, which nothing on the line
// changes: the divisor latch, IER, LCR, MCR, FCR and the scratch register,
// with LCR's DLAB choosing what offsets 0 and 1 reach.  The simulated 8250
// and the emulated one both keep theirs here; what each does on the line
// (RBR, THR, LSR, MSR) is its own.
#pragma once

#include <cstdint>
#include <optional>

#include "uart.hpp"

namespace bklink {

class ChipRegisters {
  public:
    // The value at `offset` where it is one of these registers (DLL while
    // DLAB is set, IER or DLM, IIR, LCR, MCR, SCR); nullopt for RBR, LSR,
    // MSR and offsets past the chip's.  IIR always reads "no interrupt
    // pending": the link keeps the UART's interrupts off.
    std::optional<std::uint8_t> read(int offset) const;
    // Takes a write of one of these registers (DLL while DLAB is set, IER or
    // DLM, FCR, LCR, MCR, SCR) and returns true; false for THR and offsets
    // past the chip's, which it leaves alone.
    bool write(int offset, std::uint8_t value);

    bool dlab() const { return (lcr_ & bits::LCR_DLAB) != 0; }
    // DLM and DLL as set: 0 to 0xFFFF.
    int divisor_latch() const { return dll_ | (dlm_ << 8); }
    std::uint8_t ier() const { return ier_; }
    std::uint8_t lcr() const { return lcr_; }
    std::uint8_t mcr() const { return mcr_; }
    bool rts() const { return (mcr_ & bits::MCR_RTS) != 0; }

  private:
    std::uint8_t dll_ = 0;
    std::uint8_t dlm_ = 0;
    std::uint8_t ier_ = 0;
    std::uint8_t fcr_ = 0;
    std::uint8_t lcr_ = 0;
    std::uint8_t mcr_ = 0;
    std::uint8_t scr_ = 0;
};

inline std::optional<std::uint8_t> ChipRegisters::read(int offset) const {
    switch (offset) {
        case reg::RBR:
            if (dlab()) {
                return dll_;
            }
            return std::nullopt;
        case reg::IER:
            return dlab() ? dlm_ : ier_;
        case reg::IIR:
            return bits::IIR_NO_INT;
        case reg::LCR:
            return lcr_;
        case reg::MCR:
            return mcr_;
        case reg::SCR:
            return scr_;
        default:
            return std::nullopt;
    }
}

inline bool ChipRegisters::write(int offset, std::uint8_t value) {
    switch (offset) {
        case reg::THR:
            if (!dlab()) {
                return false;
            }
            dll_ = value;
            return true;
        case reg::IER:
            (dlab() ? dlm_ : ier_) = value;
            return true;
        case reg::FCR:
            fcr_ = value;
            return true;
        case reg::LCR:
            lcr_ = value;
            return true;
        case reg::MCR:
            mcr_ = value;
            return true;
        case reg::SCR:
            scr_ = value;
            return true;
        default:
            return false;
    }
}

}  // namespace bklink
