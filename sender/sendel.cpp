#include "sendel.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "line.hpp"
#include "stream.hpp"

namespace bklink {

namespace {

using sender_link::in_port;
using sender_link::init_port;
using sender_link::out_port;
using sender_link::wait_sent;

void print_usage(Console& out, const char* name) {
    out.print("\nПрограмма записи в БК0010 через последовательный порт");
    out.print("\nКомандная строка:\n SENDEL %s /COM1 /9600 ", {name});
    out.print("\nПараметры с ключем / не обязательны,");
    out.print("\nпо умолчанию /COM1 /9600\n");
}

// The C library's atol, with its overflow pinned down: leading white space,
// an optional sign, decimal digits up to the first other character, the
// value wrapping around in 32 bits.
std::int32_t decimal_wrapping(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    std::uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10U + static_cast<std::uint32_t>(*text - '0');
    }
    if (negative) {
        value = 0U - value;
    }
    return static_cast<std::int32_t>(value);
}

// What the command line chose.
struct Options {
    int BASE = COM1_BASE;  // NOLINT: the program's own name
    std::int16_t speed = SENDEL_DEFAULT_SPEED;
};

// Applies the options argv[2] .. argv[argc - 1]; returns 0, or the exit
// status after the refusal's message.
int apply_options(int argc, const char* const argv[], Options& opt, Console& out) {
    if (argc == 2) {
        return 0;
    }
    if (argc >= 5) {
        out.print("\nЛишний параметр ");
        return EXIT_USAGE;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.empty() || arg[0] != '/') {
            out.print("\nНеверный параметр ");
            return EXIT_USAGE;
        }
        if (equal_ignoring_ascii_case(arg, "/COM1")) {
            opt.BASE = COM1_BASE;
        } else if (equal_ignoring_ascii_case(arg, "/COM2")) {
            opt.BASE = COM2_BASE;
        } else {
            // Only the low 16 bits count, as a signed number: /38400 is
            // -27136 and gives the divisor 0xFFFC.
            const auto v = static_cast<std::int16_t>(decimal_wrapping(argv[i] + 1));
            if (v == 0) {
                // The "oe" of the first word are Latin letters, as it has
                // always been printed.
                out.print("\nНевернoe задание скорости ");
                return EXIT_USAGE;
            }
            opt.speed = static_cast<std::int16_t>(static_cast<std::int32_t>(UART_CLOCK_BPS) / v);
        }
    }
    return 0;
}

// The transfer itself, from the line setup to the final close.  Each step
// returns EXIT_STOPPED as soon as the line has stopped: the file is then
// closed when the transfer goes.
class Transfer {
  public:
    Transfer(System& sys, Line& line, const Options& opt, const char* name, const char* ext,
             OpenFile f1)
        : sys_(sys), line_(line), opt_(opt), name_(name), ext_(ext), f1_(std::move(f1)) {}

    int run() {
        if (init_port(line_, opt_.speed) != XFER_DONE) {
            return EXIT_STOPPED;
        }
        const FileClass cls = classify(ext_);
        std::uint16_t adr = 0;
        std::uint16_t leng = 0;
        const int status = cls == FileClass::program_image ? start_program_image(adr, leng)
                                                           : start_counted(cls, adr, leng);
        if (status != 0) {
            return status;
        }
        sys_.out.print("Передается файл %s по адресу=%o длиной=%d\n", {name_, adr, leng});
        const bool text = cls == FileClass::text;
        if (text) {
            sys_.out.print("Передается текстовый файл с расширением %s\n", {ext_});
        } else {
            sys_.out.print("Передается не текстовый файл с расширением %s\n", {ext_});
        }
        unsigned missing = 0;
        while (leng != 0) {
            const int byte = f1_->get();
            if (byte < 0) {
                if (line_.stopped()) {
                    return EXIT_STOPPED;  // a read that waited, ended by the interruption
                }
                if (f1_->failed()) {
                    return read_failed();
                }
                ++missing;
            }
            // CR is skipped in a text file; the end of the file reads as -1
            // and goes out as 0xFF, so exactly leng bytes are sent.
            if (text && byte == CR) {
                continue;
            }
            if (!send(byte)) {
                return EXIT_STOPPED;
            }
            --leng;
            sys_.out.print("%o  \r", {leng});
        }
        // The statuses below say that the BK-0010 has the bytes: see there.
        if (wait_sent(line_) != XFER_DONE) {
            return EXIT_STOPPED;
        }
        const bool closed = f1_->close();
        // A program image shorter than its header says is sent that way, as
        // it always has been.  A text or raw file that ends before the count
        // pass's length has changed under the transfer: the BK-0010 has its
        // length, in step, but not the file.
        const bool changed = missing != 0 && cls != FileClass::program_image;
        if (changed) {
            sys_.out.print(
                "\nФайл %s изменился во время передачи: %o байт не хватило, вместо них "
                "передано 0377\n",
                {name_, missing});
        }
        if (unsent_ != 0) {
            sys_.out.print("\nНе передано байт: %o\n", {unsent_});
        }
        if (changed) {
            return EXIT_FILE;
        }
        if (unsent_ != 0) {
            return EXIT_UNSENT;
        }
        return closed ? EXIT_DONE : EXIT_CLOSE_FAILED;
    }

  private:
    // Sends one byte, counting it if it could not be sent in time; false
    // when the line has stopped.
    bool send(int symbol) {
        const int result = out_port(line_, symbol);
        if (result == XFER_TIMEOUT) {
            ++unsent_;
        }
        return result != XFER_STOPPED;
    }

    // A read of the file failed: says so and closes it.
    int read_failed() {
        sys_.out.print("\nОшибка чтения файла %s: %s\n", {name_, reason_words(f1_->error())});
        f1_->close();
        return EXIT_FILE;
    }

    // Synchronisation, then the file's own header.  The header is read
    // before the sync byte goes out, so a file too short to hold it is
    // refused before anything is sent.
    int start_program_image(std::uint16_t& adr, std::uint16_t& leng) {
        std::array<std::uint8_t, HEADER_SIZE> header{};
        for (auto& b : header) {
            const int byte = f1_->get();
            if (byte < 0) {
                if (line_.stopped()) {
                    return EXIT_STOPPED;
                }
                if (f1_->failed()) {
                    return read_failed();
                }
                sys_.out.print("\nФайл %s короче заголовка (4 байта)\n", {name_});
                f1_->close();
                return EXIT_FILE;
            }
            b = static_cast<std::uint8_t>(byte);
        }
        if (!send(SYNC_BYTE)) {
            return EXIT_STOPPED;
        }
        sys_.out.print("\nПередан байт 0125n");
        int byte = 0;
        const int got = in_port(line_, &byte);
        if (got == XFER_STOPPED) {
            return EXIT_STOPPED;
        }
        if (got == XFER_DONE) {
            sys_.out.print("\nПринят байт %o\n", {byte});
        }
        if (got != XFER_DONE || byte != SYNC_BYTE) {
            sys_.out.print("\nОшибка при приеме-передаче\n");
            f1_->close();
            return EXIT_LINE;
        }
        for (const std::uint8_t b : header) {
            if (!send(b)) {
                return EXIT_STOPPED;
            }
        }
        const TransferHeader h = TransferHeader::from_bytes(header);
        adr = h.address;
        leng = h.length;
        return 0;
    }

    // Text and raw files: a count pass, the file opened again, and a header
    // of our own.
    //
    // The header's length has 16 bits: a file with more to send would reach
    // the BK-0010 cut short, so it is refused.  Counting stops as soon as
    // that is clear, so a file of any size (or one without an end) is
    // counted no further than 64 KB of what would be sent.
    int start_counted(FileClass cls, std::uint16_t& adr, std::uint16_t& leng) {
        constexpr std::uint32_t LONGEST = 0xFFFF;
        const bool text = cls == FileClass::text;
        std::uint32_t count = 0;
        std::array<std::uint8_t, HEADER_SIZE> first{};  // a raw file's first bytes
        while (count <= LONGEST) {
            const int byte = f1_->get();
            // A text file's CR bytes are not counted, so this loop may read
            // without end (a FIFO that sends nothing else): each byte looks
            // at the interruption.
            if (line_.stopped()) {
                return EXIT_STOPPED;
            }
            if (byte < 0) {
                break;
            }
            if (!text && count < first.size()) {
                first[count] = static_cast<std::uint8_t>(byte);
            }
            if (!text || byte != CR) {
                ++count;
            }
        }
        if (f1_->failed()) {
            return read_failed();
        }
        // Closed before it is opened again, so that a platform with few
        // files open at a time needs one for this.
        f1_->close();
        f1_.reset();
        if (count > LONGEST) {
            sys_.out.print("\nФайл %s слишком длинный: больше 65535 байт для передачи\n", {name_});
            return EXIT_FILE;
        }
        f1_ = sys_.files.open_read(name_);
        if (!f1_) {
            if (line_.stopped()) {
                return EXIT_STOPPED;
            }
            sys_.out.print("\nНе могу открыть файл %s: %s\n",
                           {name_, reason_words(open_failure(name_, f1_))});
            return EXIT_FILE;
        }
        if (!text && count >= HEADER_SIZE) {
            say_if_program_image(TransferHeader::from_bytes(first), count);
        }
        adr = 0;
        leng = static_cast<std::uint16_t>(count);
        for (const std::uint8_t b : TransferHeader{adr, leng}.bytes()) {
            if (!send(b)) {
                return EXIT_STOPPED;
            }
        }
        return 0;
    }

    // A raw file that begins with the header of its own data (its length
    // the file's size less 4) is most likely a program image under another
    // name: the .BIN files of BK-0010 archives and emulators are laid out so,
    // as recvel stores its files.  The extension decides, and it goes as a
    // raw file, header and all, at address 0; the user is told before it
    // goes, and how to send it as the image.
    void say_if_program_image(const TransferHeader& h, std::uint32_t size) {
        if (h.length == size - HEADER_SIZE) {
            sys_.out.print(
                "\nФайл %s похож на образ программы (адрес %o, длина %o) и передается как "
                "есть, вместе с заголовком; как образ его передаст копия или ссылка с "
                "расширением .PBK\n",
                {name_, h.address, h.length});
        }
    }

    System& sys_;
    Line& line_;
    Options opt_;
    const char* name_;
    const char* ext_;
    OpenFile f1_;
    unsigned unsent_ = 0;
};

}  // namespace

int sendel_main(int argc, const char* const argv[], System& sys) {
    Console& out = sys.out;
    if (argc <= 1) {
        print_usage(out, "Noname00.ext");
        return EXIT_USAGE;
    }
    // The name and its extension are the argument's own bytes: nothing is
    // copied, and the limits below are in characters, as the user counts.
    // They are the limits of the file's own name: the folders before it
    // (games/GAME.PBK, .\GAME.PBK, what tab completion and a dropped file
    // give) are the way to it, and the messages show the whole path as
    // given.
    const char* name = argv[1];
    const char* own = name + own_name_start(name, sys.files.path_syntax());
    if (name_characters(own) > NAME_MAX_CHARS) {
        out.print("\nСлишком длинное имя файла: не более 12 символов\n");
        return EXIT_USAGE;
    }
    const std::size_t dot = std::string_view(own).find('.');
    const char* ext = dot != std::string_view::npos ? own + dot : "";
    if (name_characters(ext) > EXT_MAX_CHARS) {
        out.print("\nСлишком длинное расширение: не более 4 символов с точкой\n");
        return EXIT_USAGE;
    }
    Options opt;
    if (const int refused = apply_options(argc, argv, opt, out); refused != 0) {
        return refused;
    }
    Line line(sys.ports, sys.clock, out, sys.interruption);
    line.BASE = opt.BASE;
    return run_guarded(line, [&] {
        OpenFile f1 = sys.files.open_read(name);
        if (!f1) {
            if (line.stopped()) {
                return EXIT_STOPPED;  // an open that waited, ended by the interruption
            }
            // Why, after the name: the line starts as it always has.
            out.print("\nНе могу открыть файл %s: %s\n",
                      {name, reason_words(open_failure(name, f1))});
            return EXIT_FILE;
        }
        Transfer transfer(sys, line, opt, name, ext, std::move(f1));
        return transfer.run();
    });
}

}  // namespace bklink
