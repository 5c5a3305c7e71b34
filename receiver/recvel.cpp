#include "recvel.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "line.hpp"
#include "stream.hpp"

namespace bklink {

namespace {

using receiver_link::in_port;
using receiver_link::init_port;

// The name as the receiver starts with it: two blanks before the dot, one
// at the end.
constexpr std::string_view DEFAULT_NAME = "noname  .bk ";

// One run, from the line setup to the final count.  Each step returns
// EXIT_STOPPED as soon as the line has stopped: the file keeps what has
// come and is closed when the reception goes.
class Reception {
  public:
    Reception(System& sys, Line& line) : sys_(sys), line_(line) {
        DEFAULT_NAME.copy(name_, DEFAULT_NAME.size());
    }

    int run() {
        Console& out = sys_.out;
        std::uint16_t sum = 0;
        if (init_port(line_) != XFER_DONE) {
            return EXIT_STOPPED;
        }
        out.print("\nИмя файла =");
        const bool too_long = !read_name_line();
        if (line_.stopped()) {
            return EXIT_STOPPED;  // a signal ends the read as if input had ended
        }
        // Taken as typed, blanks too; but a line with control characters
        // holds keys, not a name, and is refused before a file is made:
        // they are what a terminal's keys put there besides the text (Tab,
        // an arrow's or a function key's escape sequence, Ctrl and a
        // letter), which the screen hides.  Typed GAME.PBK and Left, the
        // line is GAME.PBK ESC [ D.
        const std::string_view typed(name_, name_size_);
        if (std::any_of(typed.begin(), typed.end(), is_control_char)) {
            out.print("\nВ имени файла управляющие символы: %s\n", {PrintArg::shown(typed)});
            out.print("\nsumm=%o\n", {sum});
            return EXIT_USAGE;
        }
        if (too_long || name_characters(typed) > NAME_MAX_CHARS) {
            out.print("\nСлишком длинное имя файла: не более 12 символов\n");
            out.print("\nsumm=%o\n", {sum});
            return EXIT_USAGE;
        }
        const char* name = name_;
        // Opened at once, so that a name that cannot be written is refused
        // before the transfer; an existing file is emptied only when the
        // first byte has come, so a run that ends before keeps it whole.
        f1_ = sys_.files.open_write(name);
        if (!f1_) {
            if (line_.stopped()) {
                return EXIT_STOPPED;  // an open that waited (a FIFO), ended by the interruption
            }
            // Why, after the name: the line starts as it always has.
            out.print("\n Ошибка открытия файла %s: %s",
                      {name, reason_words(open_failure(name, f1_))});
            out.print("\nsumm=%o\n", {sum});
            return EXIT_FILE;
        }
        out.print("\n Готов к приему файла %s", {name});
        input();  // the go-ahead: any line, or the end of input
        if (line_.stopped()) {
            return EXIT_STOPPED;
        }

        std::array<std::uint8_t, HEADER_SIZE> header{};
        for (std::size_t k = 0; k < header.size(); ++k) {
            int byte = 0;
            if (const int cod = receive(RECVEL_HEADER_TIMEOUT_TICKS, byte); cod != XFER_DONE) {
                return cod == XFER_STOPPED ? EXIT_STOPPED : EXIT_LINE;
            }
            // The first byte has come: the file's old contents make way.
            if (k == 0 && !f1_->truncate()) {
                return write_failed(name);
            }
            header[k] = static_cast<std::uint8_t>(byte);
            if (!f1_->put(header[k])) {
                return write_failed(name);
            }
        }
        const TransferHeader h = TransferHeader::from_bytes(header);
        std::uint16_t leng = h.length;
        out.print("\nИз адреса %o Длиной %o\n", {h.address, leng});

        while (leng != 0) {
            int byte = 0;
            if (const int cod = receive(RECVEL_DATA_TIMEOUT_TICKS, byte); cod != XFER_DONE) {
                return cod == XFER_STOPPED ? EXIT_STOPPED : EXIT_LINE;
            }
            out.print("%o   \r", {leng});
            --leng;
            if (!f1_->put(static_cast<std::uint8_t>(byte))) {
                return write_failed(name);
            }
            ++sum;
        }
        line_.uart_write(reg::MCR, 0);
        // Done only once the file is on the disk.
        const bool synced = !f1_->failed() && f1_->sync();
        const bool stored = f1_->close() && synced;
        if (!stored) {
            out.print("\nОшибка записи в файл %s: %s\n", {name, reason_words(f1_->error())});
        }
        out.print("\nsumm=%o\n", {sum});
        return stored ? EXIT_DONE : EXIT_FILE;
    }

  private:
    // One line of input, without its newline, into name_: its first
    // NAME_MAX_BYTES bytes, and the rest read to the line's end.  False
    // when there was more: a name longer than 12 characters in any case.
    // At the end of input before the first character the name stays as it
    // was.
    bool read_name_line() {
        int c = input();
        if (c < 0) {
            return true;
        }
        bool whole = true;
        name_size_ = 0;
        for (; c >= 0 && c != '\n'; c = input()) {
            if (name_size_ < NAME_MAX_BYTES) {
                name_[name_size_++] = static_cast<char>(c);
            } else {
                whole = false;
            }
        }
        name_[name_size_] = '\0';
        return whole;
    }

    // The next byte of standard input, once what has been printed is out:
    // the question stands on the screen before the answer is awaited, also
    // where the output is a file or a pipe (recvel | tee log), which holds
    // its text in blocks otherwise.
    int input() {
        sys_.out.flush();
        return sys_.in.get();
    }

    // One byte, awaited again after every time-out.  A line error is
    // reported with the line status and ends the run: the file keeps what
    // came before it, and RTS stays raised as in_port left it.
    int receive(int timeout_ticks, int& byte) {
        int error_code = 0;
        for (;;) {
            const int cod = in_port(line_, &byte, timeout_ticks, &error_code);
            if (cod == XFER_DONE || cod == XFER_STOPPED) {
                return cod;
            }
            if (cod == XFER_LINE_ERROR) {
                sys_.out.print("= %o", {error_code});
                return cod;
            }
        }
    }

    // A write that failed, unless an interruption ended it (a FIFO that
    // nobody reads).
    int write_failed(const char* name) {
        if (line_.stopped()) {
            return EXIT_STOPPED;
        }
        sys_.out.print("\nОшибка записи в файл %s: %s\n", {name, reason_words(f1_->error())});
        line_.uart_write(reg::MCR, 0);
        f1_->close();
        return EXIT_FILE;
    }

    System& sys_;
    Line& line_;
    char name_[NAME_MAX_BYTES + 1] = {};  // the typed bytes and a terminator
    std::size_t name_size_ = DEFAULT_NAME.size();
    OpenFile f1_;
};

}  // namespace

int recvel_main(System& sys) {
    Line line(sys.ports, sys.clock, sys.out, sys.interruption);
    return run_guarded(line, [&] {
        Reception reception(sys, line);
        return reception.run();
    });
}

}  // namespace bklink
