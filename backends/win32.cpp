// The Win32 backend: a Windows COM port presented as the 8250 of
// link/uart.hpp, through the register model of backends/emulated_uart.hpp.
//
// The port is opened as \\.\COMn, exclusively, for blocking I/O, and set
// to 8N1 without any flow control of the driver's; DTR stays off and RTS
// follows MCR.  Registers, as the model has them, with:
// - the rate through SetCommState and read back with GetCommState.
// - MCR bit RTS on RTS (EscapeCommFunction).  A port without modem lines (a
//   pty under Wine) keeps MCR for reading back only.
// - MSR's CTS from GetCommModemStatus.
// - LSR: OE and FE when ClearCommError has reported CE_OVERRUN or
//   CE_RXOVER, CE_FRAME.  THRE and TEMT as the line's time has them
//   (emulated_uart.hpp), THRE up to 8 ms early, a wait for it ending 4 ms
//   before THR frees: the waits here count whole milliseconds, and under
//   Wine 8 a read's time-out ends a few milliseconds late at times (at
//   38400 bit/s, waking as THR freed gave 0.87 of the line's rate).  On top of that THRE waits
//   for the driver's output queue (cbOutQue) to be empty, and TEMT for
//   FlushFileBuffers, which returns once the driver has sent everything (a
//   port that Wine maps to a pty reports an empty queue and flushes at
//   once: there the line's time is all there is).  A flush that fails is a
//   lost line.  The link waits for TEMT before its final status:
//   link/line.cpp, sender_link::wait_sent.
// - THR: a blocking WriteFile, which returns once the driver has taken the
//   byte, without limit: a port that takes no more output holds the line.
//   A Ctrl-C cancels it, the byte not gone.
//
// Waiting: for input, a ReadFile that returns at the first byte or after
// 5 ms, or sooner where the programs' next tick starts sooner or the line's
// time frees THR or empties the transmitter (the read time-out is set again
// where it must change); for THRE held by the driver or CTS, which have no
// event that works on every driver (Wine has none for a pty), a Sleep(1).
// While the port is open the system's timer runs at 1 ms (timeBeginPeriod),
// so that those waits last what they ask and not a 15.6 ms timer period.
//
// Loss: a port that fails a data call (a USB adapter pulled) is a lost line.
#include "win32.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "emulated_uart.hpp"
#include "interrupt.hpp"
#include "port_error.hpp"

namespace bklink::win32 {

namespace {

// How long an input wait lasts at most: well under a tick (about 55 ms).
constexpr DWORD INPUT_WAIT_MS = 5;
// The timer period asked for while the port is open.
constexpr UINT TIMER_PERIOD_MS = 1;
// THRE and CTS waits.  THRE is rarely waited for, since a write returns
// only once the driver has handed the byte to the UART.
constexpr long STEP_US = 1000;
constexpr WaitRule WAITS{STEP_US, STEP_US, false, INPUT_WAIT_MS * 1000};
// How early THRE may show: a few whole-millisecond waits, late ones included.
constexpr TransmitLead LEAD{8000, 4000};

constexpr std::size_t READ_CHUNK_BYTES = 256;

int error_code(DWORD error) {
    return static_cast<int>(error);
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

class ComUart : public EmulatedUart {
  public:
    // `ticks`, where given, outlives the UART.
    ComUart(std::string name, const std::string& path, TickSchedule* ticks);
    ~ComUart() override {
        if (timer_period_set_) {
            ::timeEndPeriod(TIMER_PERIOD_MS);
        }
        ::CloseHandle(handle_);
    }
    ComUart(const ComUart&) = delete;
    ComUart& operator=(const ComUart&) = delete;

    bool has_modem_lines() const override { return has_modem_lines_; }

  private:
    std::uint8_t line_errors() override;
    bool receive(ReceivedByte& in) override;
    bool holds_input() const override { return !input_.empty(); }
    bool output_taken() override { return driver_out_queue_ == 0; }
    bool output_sent() override;
    TransmitLead transmit_lead() const override { return LEAD; }
    void transmit(std::uint8_t byte) override;
    long set_rate(long asked_bps) override;
    void rate_applied(long rate_bps) override;
    void set_rts(bool on) override;
    bool clear_to_send() override;
    // The read time-out bounds it: `longest_us` in whole milliseconds (at
    // least 1), no longer than INPUT_WAIT_MS.
    bool wait_input(long longest_us) override;
    // In whole milliseconds, at least 1: a Sleep(0) would only yield, and
    // the wait before a tick would spin.
    void sleep_us(long duration_us) override {
        ::Sleep(static_cast<DWORD>((duration_us + 999) / 1000));
    }

    // Returns how many bytes came.
    DWORD take_input();
    // Sets the read's wait for a first byte; false if the port refused.
    bool set_read_wait(DWORD wait_ms);
    // A data call failed: the run was interrupted (Ctrl-C cancels a blocked
    // call), and the access goes on with what it has, or the line is gone.
    void failed(DWORD error);

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DCB dcb_{};
    bool has_modem_lines_ = false;

    bool timer_period_set_ = false;
    DWORD read_wait_ms_ = 0;          // as the port has it
    std::deque<std::uint8_t> input_;  // read from the driver, not yet latched
    std::size_t driver_in_queue_ = 0;
    std::size_t driver_out_queue_ = 0;
};

ComUart::ComUart(std::string name, const std::string& path, TickSchedule* ticks)
    : EmulatedUart(std::move(name), WAITS, ticks) {
    // Not overlapped: every call returns when it is done, and a Ctrl-C
    // cancels one that blocks (interrupt_win32.cpp).
    handle_ = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        throw PortError(open_fault(error), device(), error_code(error));
    }
    try {
        if (::GetFileType(handle_) != FILE_TYPE_CHAR) {
            throw PortError(PortFault::not_serial, device());
        }
        dcb_.DCBlength = sizeof dcb_;
        if (::GetCommState(handle_, &dcb_) == 0) {
            throw PortError(PortFault::not_serial, device(), error_code(::GetLastError()));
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
            throw PortError(PortFault::setup, device(), error_code(::GetLastError()));
        }
        // A read returns what has come at once; with nothing there, it
        // returns at the first byte or after INPUT_WAIT_MS.  Writes have no
        // time-out: at the slowest rate (2 bit/s) a byte takes 5 s.
        if (!set_read_wait(INPUT_WAIT_MS)) {
            throw PortError(PortFault::setup, device(), error_code(::GetLastError()));
        }
        DWORD modem = 0;
        if (::GetCommModemStatus(handle_, &modem) != 0) {
            has_modem_lines_ = true;
        } else if (const DWORD error = ::GetLastError(); !no_modem_lines(error)) {
            throw PortError(PortFault::setup, device(), error_code(error));
        }
        // Errors from before the run are not ours.
        DWORD errors = 0;
        if (::ClearCommError(handle_, &errors, nullptr) == 0) {
            throw PortError(PortFault::setup, device(), error_code(::GetLastError()));
        }
    } catch (...) {
        ::CloseHandle(handle_);
        throw;
    }
    // Only a period the system cannot give fails; the waits are then as
    // long as its own.
    timer_period_set_ = ::timeBeginPeriod(TIMER_PERIOD_MS) == TIMERR_NOERROR;
}

bool ComUart::set_read_wait(DWORD wait_ms) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = wait_ms;
    if (::SetCommTimeouts(handle_, &timeouts) == 0) {
        return false;
    }
    read_wait_ms_ = wait_ms;
    return true;
}

bool ComUart::wait_input(long longest_us) {
    const long whole_ms = (longest_us + 999) / 1000;
    const DWORD wait_ms = static_cast<DWORD>(std::clamp<long>(whole_ms, 1, INPUT_WAIT_MS));
    if (wait_ms != read_wait_ms_ && !set_read_wait(wait_ms)) {
        failed(::GetLastError());
        return true;
    }
    return take_input() > 0;
}

void ComUart::failed(DWORD error) {
    if (pending_interrupt() == 0) {
        lost(error_code(error));
    }
}

std::uint8_t ComUart::line_errors() {
    DWORD errors = 0;
    COMSTAT status{};
    if (::ClearCommError(handle_, &errors, &status) == 0) {
        failed(::GetLastError());
        return 0;
    }
    driver_in_queue_ = status.cbInQue;
    driver_out_queue_ = status.cbOutQue;
    // CE_RXOVER is the driver's buffer overflowing: a byte lost all the
    // same, which the BK-0010 side must hear about as an overrun.
    std::uint8_t lsr = 0;
    if ((errors & (CE_OVERRUN | CE_RXOVER)) != 0) {
        lsr |= bits::LSR_OE;
    }
    if ((errors & CE_FRAME) != 0) {
        lsr |= bits::LSR_FE;
    }
    return lsr;
}

bool ComUart::clear_to_send() {
    DWORD modem = 0;
    if (::GetCommModemStatus(handle_, &modem) == 0) {
        failed(::GetLastError());
    }
    return (modem & MS_CTS_ON) != 0;
}

bool ComUart::receive(ReceivedByte& in) {
    if (input_.empty() && driver_in_queue_ > 0) {
        take_input();  // returns at once: bytes are there
    }
    if (input_.empty()) {
        return false;
    }
    in.byte = input_.front();
    input_.pop_front();
    return true;
}

// Reads what the driver holds, or waits up to INPUT_WAIT_MS for a first byte.
DWORD ComUart::take_input() {
    std::uint8_t chunk[READ_CHUNK_BYTES];
    DWORD got = 0;
    if (::ReadFile(handle_, chunk, sizeof chunk, &got, nullptr) == 0) {
        failed(::GetLastError());
    }
    input_.insert(input_.end(), chunk, chunk + got);
    driver_in_queue_ = driver_in_queue_ > got ? driver_in_queue_ - got : 0;
    return got;
}

// FlushFileBuffers returns once the driver has sent what it holds; a
// Ctrl-C cancels it.  A USB adapter pulled makes it fail.
bool ComUart::output_sent() {
    if (!output_taken() || pending_interrupt() != 0) {
        return false;
    }
    if (::FlushFileBuffers(handle_) == 0) {
        failed(::GetLastError());
        return false;
    }
    return true;
}

// Returns once the driver has taken the byte (on most drivers, once it is
// in the UART), however long a port that takes no more output holds it (a
// pty under Wine whose far end reads at the line rate): the write has no
// time-out.  Cancelled by a Ctrl-C, the byte has not gone, and the link
// ends the run after this write rather than at the next read, which the
// last byte of a file never comes to.
void ComUart::transmit(std::uint8_t byte) {
    if (DWORD written = 0; ::WriteFile(handle_, &byte, 1, &written, nullptr) == 0) {
        failed(::GetLastError());
    }
}

void ComUart::set_rts(bool on) {
    if (::EscapeCommFunction(handle_, on ? SETRTS : CLRRTS) == 0) {
        const DWORD error = ::GetLastError();
        if (pending_interrupt() == 0) {
            lost(error_code(error));
        }
    }
}

long ComUart::set_rate(long asked_bps) {
    DCB wanted = dcb_;
    wanted.BaudRate = static_cast<DWORD>(asked_bps);
    if (::SetCommState(handle_, &wanted) == 0) {
        throw PortError(PortFault::rate_refused, device(), error_code(::GetLastError()), asked_bps,
                        0);
    }
    DCB now{};
    now.DCBlength = sizeof now;
    if (::GetCommState(handle_, &now) == 0) {
        throw PortError(PortFault::setup, device(), error_code(::GetLastError()));
    }
    return static_cast<long>(now.BaudRate);
}

void ComUart::rate_applied(long rate_bps) {
    dcb_.BaudRate = static_cast<DWORD>(rate_bps);
    // SetCommState with RTS_CONTROL_DISABLE has just dropped RTS.
    if (has_modem_lines_ && rts_on()) {
        set_rts(true);
    }
}

// "COM5" is opened as \\.\COM5, the only form that reaches COM10 and up;
// a name that starts with \\ is taken as it is.
std::string path_for_device(const std::string& device) {
    if (device.rfind("\\\\", 0) == 0) {
        return device;
    }
    return "\\\\.\\" + device;
}

}  // namespace

std::unique_ptr<Uart> open_com_port(const std::string& device, TickSchedule* ticks) {
    return std::make_unique<ComUart>(device, path_for_device(device), ticks);
}

}  // namespace bklink::win32
