// The Win32 backend: a Windows COM port presented as the 8250 of
// link/uart.hpp.
//
// The port is opened as \\.\COMn, exclusively, for blocking I/O, and set
// to 8N1 without any flow control of the driver's; DTR stays off and RTS
// follows MCR.  Registers:
// - LCR, DLL, DLM record the divisor; an LCR write with DLAB clear applies
//   115200/divisor bit/s if the divisor changed.  The rate is read back
//   from the driver: a refusal throws PortError(rate_refused), a rate more
//   than 2 % off PortError(rate_off), as on Linux.
// - MCR bit RTS drives RTS (EscapeCommFunction); DTR stays off.  A port
//   without modem lines (a pty under Wine) keeps MCR for reading back only.
// - MSR shows CTS from GetCommModemStatus, or CTS on without modem lines.
// - LSR: DR while a received byte waits; OE and FE when ClearCommError has
//   reported CE_OVERRUN or CE_RXOVER, CE_FRAME since the last LSR read.
//   Reading LSR clears them, reading RBR takes the byte.  THRE and TEMT
//   once the driver's output queue (cbOutQue) is empty.
// - IER and the scratch register are kept for reading back only.
//
// Waiting: a read that repeats the read before it (same register, nothing
// between) and would return the same value waits first: for input, a
// ReadFile that returns at the first byte or after 5 ms; for THRE or CTS,
// which have no event that works on every driver (Wine has none for a
// pty), a Sleep(1).  Each wait looks at the interruption note first and
// after, and every read throws Interrupted once one has come.  Writes
// never throw Interrupted, so that a run that was interrupted can still
// drop RTS.
//
// Loss: a port that fails a data call (a USB adapter pulled) throws
// LineLost from that access and from every access after, except MCR
// writes, which then do nothing.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "link/backends/system_ports.hpp"
#include "link/interrupt.hpp"

namespace bklink {

namespace {

constexpr std::uint8_t IIR_NO_INTERRUPT = 0x01;  // IIR: no interrupt pending
constexpr std::uint8_t FLOATING_BUS = 0xFF;      // what a read of no register gives
constexpr int IIR = 2;                           // Interrupt identification (read)
constexpr int FCR = 2;                           // FIFO control (write)
constexpr int SCR = 7;                           // Scratch register

// How long an input wait lasts at most: well under a tick (about 55 ms),
// so that a receive time-out ends within the tick it falls in.
constexpr DWORD INPUT_WAIT_MS = 5;
// THRE and CTS waits.  On Windows a Sleep(1) lasts up to a timer period
// (1 to 15.6 ms); THRE is rarely waited for, since a write returns only
// once the driver has handed the byte to the UART.
constexpr DWORD STEP_MS = 1;

constexpr std::size_t READ_CHUNK_BYTES = 256;

// The word that asks for direct I/O at the base instead of a port.
constexpr const char* IOPORT_WORD = "ioport";

int error_code(DWORD error) {
    return static_cast<int>(error);
}

// Bit/s for a divisor of the 1.8432 MHz UART clock, rounded to the nearest
// (13 gives 8862), as the tty backend reckons it; 0 for the divisor 0.
long rate_for_divisor(int divisor) {
    return divisor <= 0 ? 0 : (UART_CLOCK_BPS + divisor / 2) / divisor;
}

// Within 2 %, what a UART at the far end tolerates with margin.
bool rate_within_tolerance(long asked_bps, long got_bps) {
    return asked_bps > 0 && got_bps > 0 && std::labs(got_bps - asked_bps) * 50 <= asked_bps;
}

PortFault open_fault(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
            return PortFault::not_found;
        // Windows opens a COM port for one program at a time; the second
        // one is told "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return PortFault::busy;
        default:
            return PortFault::setup;
    }
}

// What GetCommModemStatus answers on a port that has no modem lines: Wine
// gives ERROR_NOT_SUPPORTED for a pty, virtual ports give the others.
bool no_modem_lines(DWORD error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_INVALID_PARAMETER;
}

class ComUart : public Uart {
  public:
    ComUart(std::string device, const std::string& path);
    ~ComUart() override { ::CloseHandle(handle_); }
    ComUart(const ComUart&) = delete;
    ComUart& operator=(const ComUart&) = delete;

    std::uint8_t read(int offset) override;
    void write(int offset, std::uint8_t value) override;

  private:
    std::uint8_t read_register(int offset);
    std::uint8_t line_status();
    std::uint8_t modem_status();
    void poll_status();
    bool latch_byte();
    void take_input();
    void wait_for_change(int offset, std::uint8_t value);
    void apply_divisor();
    void drive_rts();
    [[noreturn]] void lost(DWORD error);
    // A data call failed: the run was interrupted (Ctrl-C cancels a blocked
    // call), or the line is gone.
    [[noreturn]] void failed(DWORD error);

    std::string device_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DCB dcb_{};
    bool has_modem_lines_ = false;
    bool lost_ = false;
    DWORD lost_error_ = 0;

    std::uint8_t lcr_ = 0;
    std::uint8_t dll_ = 0;
    std::uint8_t dlm_ = 0;
    std::uint8_t ier_ = 0;
    std::uint8_t mcr_ = 0;
    std::uint8_t scratch_ = 0;
    int applied_divisor_ = -1;

    std::deque<std::uint8_t> input_;  // read from the driver, not yet latched
    std::size_t driver_in_queue_ = 0;
    std::size_t driver_out_queue_ = 0;
    std::uint8_t rbr_ = 0;
    bool dr_ = false;
    bool fe_ = false;
    bool oe_ = false;

    int last_read_offset_ = -1;  // the register of the last access if it was a read
    std::uint8_t last_read_value_ = 0;
};

ComUart::ComUart(std::string device, const std::string& path) : device_(std::move(device)) {
    // Not overlapped: every call returns when it is done, and a Ctrl-C
    // cancels one that blocks (interrupt_win32.cpp).
    handle_ = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        throw PortError(open_fault(error), device_, error_code(error));
    }
    try {
        if (::GetFileType(handle_) != FILE_TYPE_CHAR) {
            throw PortError(PortFault::not_serial, device_);
        }
        dcb_.DCBlength = sizeof dcb_;
        if (::GetCommState(handle_, &dcb_) == 0) {
            throw PortError(PortFault::not_serial, device_, error_code(::GetLastError()));
        }
        dcb_.fBinary = TRUE;
        dcb_.fParity = FALSE;
        dcb_.fOutxCtsFlow = FALSE;
        dcb_.fOutxDsrFlow = FALSE;
        dcb_.fDtrControl = DTR_CONTROL_DISABLE;
        dcb_.fDsrSensitivity = FALSE;
        dcb_.fTXContinueOnXoff = TRUE;
        dcb_.fOutX = FALSE;
        dcb_.fInX = FALSE;
        dcb_.fErrorChar = FALSE;
        dcb_.fNull = FALSE;
        dcb_.fRtsControl = RTS_CONTROL_DISABLE;  // MCR reads 0, as after the chip's reset
        // Errors are read with ClearCommError; they must not stop reads.
        dcb_.fAbortOnError = FALSE;
        dcb_.ByteSize = 8;
        dcb_.Parity = NOPARITY;
        dcb_.StopBits = ONESTOPBIT;
        if (::SetCommState(handle_, &dcb_) == 0) {
            throw PortError(PortFault::setup, device_, error_code(::GetLastError()));
        }
        // A read returns what has come at once; with nothing there, it
        // returns at the first byte or after INPUT_WAIT_MS.  Writes have no
        // time-out: at the slowest rate (2 bit/s) a byte takes 5 s.
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = INPUT_WAIT_MS;
        if (::SetCommTimeouts(handle_, &timeouts) == 0) {
            throw PortError(PortFault::setup, device_, error_code(::GetLastError()));
        }
        DWORD modem = 0;
        if (::GetCommModemStatus(handle_, &modem) != 0) {
            has_modem_lines_ = true;
        } else if (const DWORD error = ::GetLastError(); !no_modem_lines(error)) {
            throw PortError(PortFault::setup, device_, error_code(error));
        }
        // Errors from before the run are not ours.
        DWORD errors = 0;
        if (::ClearCommError(handle_, &errors, nullptr) == 0) {
            throw PortError(PortFault::setup, device_, error_code(::GetLastError()));
        }
    } catch (...) {
        ::CloseHandle(handle_);
        throw;
    }
}

void ComUart::lost(DWORD error) {
    lost_ = true;
    lost_error_ = error;
    throw LineLost(device_, error_code(error));
}

void ComUart::failed(DWORD error) {
    throw_if_interrupted();
    lost(error);
}

std::uint8_t ComUart::read(int offset) {
    throw_if_interrupted();
    if (lost_) {
        throw LineLost(device_, error_code(lost_error_));
    }
    std::uint8_t value = read_register(offset);
    const bool repeated = offset == last_read_offset_ && value == last_read_value_;
    if (repeated && (offset == reg::LSR || offset == reg::MSR)) {
        wait_for_change(offset, value);
        value = read_register(offset);
    }
    // The read's side effects come last, so that a value read again after
    // a wait still carries OE and FE.
    if (offset == reg::LSR) {
        oe_ = false;
        fe_ = false;
    } else if (offset == reg::RBR && (lcr_ & bits::LCR_DLAB) == 0) {
        dr_ = false;
    }
    last_read_offset_ = offset;
    last_read_value_ = value;
    return value;
}

std::uint8_t ComUart::read_register(int offset) {
    const bool dlab = (lcr_ & bits::LCR_DLAB) != 0;
    switch (offset) {
        case reg::RBR:
            if (dlab) {
                return dll_;
            }
            latch_byte();
            return rbr_;  // without DR, the byte taken last
        case reg::IER:
            return dlab ? dlm_ : ier_;
        case IIR:
            return IIR_NO_INTERRUPT;
        case reg::LCR:
            return lcr_;
        case reg::MCR:
            return mcr_;
        case reg::LSR:
            return line_status();
        case reg::MSR:
            return modem_status();
        case SCR:
            return scratch_;
        default:
            return FLOATING_BUS;
    }
}

void ComUart::poll_status() {
    DWORD errors = 0;
    COMSTAT status{};
    if (::ClearCommError(handle_, &errors, &status) == 0) {
        failed(::GetLastError());
    }
    // CE_RXOVER is the driver's buffer overflowing: a byte lost all the
    // same, which the BK-0010 side must hear about as an overrun.
    oe_ = oe_ || (errors & (CE_OVERRUN | CE_RXOVER)) != 0;
    fe_ = fe_ || (errors & CE_FRAME) != 0;
    driver_in_queue_ = status.cbInQue;
    driver_out_queue_ = status.cbOutQue;
}

std::uint8_t ComUart::line_status() {
    poll_status();
    std::uint8_t lsr = 0;
    if (latch_byte()) {
        lsr |= bits::LSR_DR;
    }
    if (oe_) {
        lsr |= bits::LSR_OE;
    }
    if (fe_) {
        lsr |= bits::LSR_FE;
    }
    if (driver_out_queue_ == 0) {
        lsr |= bits::LSR_THRE | bits::LSR_TEMT;
    }
    return lsr;
}

std::uint8_t ComUart::modem_status() {
    if (!has_modem_lines_) {
        return bits::MSR_CTS;  // a line without modem lines is always clear to send
    }
    DWORD modem = 0;
    if (::GetCommModemStatus(handle_, &modem) == 0) {
        failed(::GetLastError());
    }
    return (modem & MS_CTS_ON) != 0 ? bits::MSR_CTS : 0;
}

bool ComUart::latch_byte() {
    if (dr_) {
        return true;
    }
    if (input_.empty() && driver_in_queue_ > 0) {
        take_input();  // returns at once: bytes are there
    }
    if (input_.empty()) {
        return false;
    }
    rbr_ = input_.front();
    input_.pop_front();
    dr_ = true;
    return true;
}

// Reads what the driver holds, or waits up to INPUT_WAIT_MS for a first byte.
void ComUart::take_input() {
    std::uint8_t chunk[READ_CHUNK_BYTES];
    DWORD got = 0;
    if (::ReadFile(handle_, chunk, sizeof chunk, &got, nullptr) == 0) {
        failed(::GetLastError());
    }
    input_.insert(input_.end(), chunk, chunk + got);
    driver_in_queue_ = driver_in_queue_ > got ? driver_in_queue_ - got : 0;
}

void ComUart::wait_for_change(int offset, std::uint8_t value) {
    throw_if_interrupted();
    const bool input_awaited =
        offset == reg::LSR && (value & bits::LSR_THRE) != 0 && (value & bits::LSR_DR) == 0;
    if (input_awaited) {
        take_input();
    } else {
        ::Sleep(STEP_MS);
    }
    throw_if_interrupted();
}

void ComUart::write(int offset, std::uint8_t value) {
    last_read_offset_ = -1;
    if (lost_) {
        if (offset == reg::MCR) {
            return;  // no line left to drop RTS on
        }
        throw LineLost(device_, error_code(lost_error_));
    }
    const bool dlab = (lcr_ & bits::LCR_DLAB) != 0;
    switch (offset) {
        case reg::THR:
            if (dlab) {
                dll_ = value;
                break;
            }
            // Returns once the driver has taken the byte (on most drivers,
            // once it is in the UART).  Cancelled by a Ctrl-C, the byte has
            // not gone; the next read ends the run.
            if (DWORD written = 0; ::WriteFile(handle_, &value, 1, &written, nullptr) == 0) {
                if (const DWORD error = ::GetLastError();
                    error != ERROR_OPERATION_ABORTED || pending_interrupt() == 0) {
                    lost(error);
                }
            }
            break;
        case reg::IER:
            (dlab ? dlm_ : ier_) = value;
            break;
        case FCR:
            break;
        case reg::LCR:
            lcr_ = value;
            if ((value & bits::LCR_DLAB) == 0) {
                apply_divisor();
            }
            break;
        case reg::MCR:
            mcr_ = value;
            drive_rts();
            break;
        case SCR:
            scratch_ = value;
            break;
        default:
            break;
    }
}

void ComUart::drive_rts() {
    if (!has_modem_lines_) {
        return;
    }
    const DWORD function = (mcr_ & bits::MCR_RTS) != 0 ? SETRTS : CLRRTS;
    if (::EscapeCommFunction(handle_, function) == 0) {
        const DWORD error = ::GetLastError();
        if (pending_interrupt() == 0) {
            lost(error);
        }
    }
}

void ComUart::apply_divisor() {
    const int divisor = dll_ | (dlm_ << 8);
    if (divisor == applied_divisor_) {
        return;
    }
    const long asked_bps = rate_for_divisor(divisor);
    if (asked_bps == 0) {
        throw PortError(PortFault::rate_refused, device_, 0, 0, 0);
    }
    // Drivers take whole bit/s.  The largest divisors' rates fall far between
    // two (0xFFFC, from /38400, is 1.76 bit/s): 2 bit/s would be 14 % off.
    if (std::labs(asked_bps * divisor - UART_CLOCK_BPS) * 50 > UART_CLOCK_BPS) {
        throw PortError(PortFault::rate_refused, device_, 0, asked_bps, 0);
    }
    DCB wanted = dcb_;
    wanted.BaudRate = static_cast<DWORD>(asked_bps);
    if (::SetCommState(handle_, &wanted) == 0) {
        throw PortError(PortFault::rate_refused, device_, error_code(::GetLastError()), asked_bps,
                        0);
    }
    // Drivers round to what their clock can divide, or clamp to what the
    // chip can do, and say so only in what they report back.
    DCB now{};
    now.DCBlength = sizeof now;
    if (::GetCommState(handle_, &now) == 0) {
        throw PortError(PortFault::setup, device_, error_code(::GetLastError()));
    }
    const auto got_bps = static_cast<long>(now.BaudRate);
    if (!rate_within_tolerance(asked_bps, got_bps)) {
        throw PortError(PortFault::rate_off, device_, 0, asked_bps, got_bps);
    }
    dcb_ = wanted;
    applied_divisor_ = divisor;
    // SetCommState with RTS_CONTROL_DISABLE has just dropped RTS.
    if ((mcr_ & bits::MCR_RTS) != 0) {
        drive_rts();
    }
}

// The port that stands for the UART at `base`: BKLINK_COM2 for COM2,
// BKLINK_COM1 for any other base; COM2 and COM1 when unset or empty.
std::string device_for_base(int base) {
    const bool com2 = base == COM2_BASE;
    const char* named = std::getenv(com2 ? "BKLINK_COM2" : "BKLINK_COM1");
    if (named != nullptr && *named != '\0') {
        return named;
    }
    return com2 ? "COM2" : "COM1";
}

// "COM5" is opened as \\.\COM5, the only form that reaches COM10 and up;
// a name that starts with \\ is taken as it is.
std::string path_for_device(const std::string& device) {
    if (device.rfind("\\\\", 0) == 0) {
        return device;
    }
    return "\\\\.\\" + device;
}

class ComPorts : public Ports {
  public:
    Uart& open(int base) override {
        const int key = base == COM2_BASE ? COM2_BASE : COM1_BASE;
        auto found = uarts_.find(key);
        if (found != uarts_.end()) {
            return *found->second;
        }
        const std::string device = device_for_base(key);
        if (device == IOPORT_WORD) {
            throw PortError(PortFault::no_direct_io, device);
        }
        auto uart = std::make_unique<ComUart>(device, path_for_device(device));
        ComUart& opened = *uart;
        uarts_.emplace(key, std::move(uart));
        return opened;
    }

  private:
    std::map<int, std::unique_ptr<ComUart>> uarts_;
};

}  // namespace

std::unique_ptr<Ports> make_system_ports() {
    return std::make_unique<ComPorts>();
}

}  // namespace bklink
