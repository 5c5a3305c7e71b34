#include "recvel.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "interrupt.hpp"
#include "line.hpp"
#include "stream.hpp"

namespace bklink {

namespace {

using receiver_link::in_port;
using receiver_link::init_port;

// One line of input, without its newline.  At the end of input before the
// first character the name stays as it was.
void read_name_line(std::istream& in, std::string& name) {
    if (in.peek() == std::char_traits<char>::eof()) {
        return;
    }
    std::getline(in, name);
}

class Reception {
  public:
    Reception(System& sys, std::istream& in)
        : sys_(sys), in_(in), line_(sys.ports, sys.clock, sys.out) {}

    int run() {
        Console& out = sys_.out;
        std::string name = "noname  .bk ";
        std::uint16_t sum = 0;
        init_port(line_);
        out.print("\nИмя файла =");
        read_name_line(in_, name);
        throw_if_interrupted();  // a signal ends the read as if input had ended
        if (name_characters(name) > NAME_MAX_CHARS) {
            out.print("\nСлишком длинное имя файла: не более 12 символов\n");
            out.print("\nsumm=%o\n", {sum});
            return EXIT_USAGE;
        }
        // The name is a C string: a NUL byte ends it for the file and for
        // the messages alike.
        if (const std::size_t nul = name.find('\0'); nul != std::string::npos) {
            name.resize(nul);
        }
        // Opened at once, so that a name that cannot be written is refused
        // before the transfer; an existing file is emptied only when the
        // first byte has come, so a run that ends before keeps it whole.
        f1_ = sys_.files.open_write(name);
        if (!f1_) {
            out.print("\n Ошибка открытия файла %s", {name});
            out.print("\nsumm=%o\n", {sum});
            return EXIT_FILE;
        }
        out.print("\n Готов к приему файла %s", {name});
        in_.get();  // the go-ahead: any line, or the end of input
        throw_if_interrupted();

        std::array<std::uint8_t, HEADER_SIZE> header{};
        for (std::size_t k = 0; k < header.size(); ++k) {
            int byte = 0;
            if (receive(RECVEL_HEADER_TIMEOUT_TICKS, byte) != XFER_DONE) {
                return EXIT_LINE;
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
            if (receive(RECVEL_DATA_TIMEOUT_TICKS, byte) != XFER_DONE) {
                return EXIT_LINE;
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
            out.print("\nОшибка записи в файл %s\n", {name});
        }
        out.print("\nsumm=%o\n", {sum});
        return stored ? EXIT_DONE : EXIT_FILE;
    }

    // Ends the run early (an interruption): RTS down, and the file keeps
    // what has come, flushed and closed.
    void stop() {
        line_.drop_modem_lines();
        if (f1_) {
            f1_->close();
        }
    }

    // The line went away: the file keeps what has come.
    void keep_file() {
        if (f1_) {
            f1_->close();
        }
    }

  private:
    // One byte, awaited again after every time-out.  A line error is
    // reported with the line status and ends the run: the file keeps what
    // came before it, and RTS stays raised as in_port left it.
    int receive(int timeout_ticks, int& byte) {
        int error_code = 0;
        for (;;) {
            const int cod = in_port(line_, &byte, timeout_ticks, &error_code);
            if (cod == XFER_DONE) {
                return cod;
            }
            if (cod == XFER_LINE_ERROR) {
                sys_.out.print("= %o", {error_code});
                return cod;
            }
        }
    }

    int write_failed(const std::string& name) {
        sys_.out.print("\nОшибка записи в файл %s\n", {name});
        line_.uart_write(reg::MCR, 0);
        f1_->close();
        return EXIT_FILE;
    }

    System& sys_;
    std::istream& in_;
    Line line_;
    std::unique_ptr<File> f1_;
};

}  // namespace

int recvel_main(System& sys, std::istream& in) {
    Reception reception(sys, in);
    return run_guarded(sys.out, COM1_BASE, [&] {
        try {
            return reception.run();
        } catch (const Interrupted&) {
            reception.stop();
            throw;
        } catch (const LineLost&) {
            reception.keep_file();
            throw;
        }
    });
}

}  // namespace bklink
