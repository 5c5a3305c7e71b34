// Console text: the programs' messages on standard output.
//
// Messages are written in the source as UTF-8.  They leave as code page 866
// bytes, as a DOS screen shows them, when standard output is a file or a
// pipe, or a terminal whose locale's character set is code page 866 itself;
// on every other terminal (a UTF-8 locale, or none set at all) they stay
// UTF-8, so that the reader sees Russian.  Only the program's own text is
// converted: a %s argument (a file name the user typed) goes out as its
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace bklink {

// UTF-8 to code page 866, one character at a time: the code page 866 byte
// of the character at utf8[at], with `at` moved past it.  Covers ASCII and
// the Russian alphabet, Ё and ё included; any other character becomes '?',
// and so does each byte that is not part of a well-formed one.
char next_cp866(std::string_view utf8, std::size_t& at);

// The whole of `utf8` in code page 866, for hosted code and the tests:
// `Text` is a std::string.
template <class Text>
Text utf8_to_cp866(std::string_view utf8) {
    Text out;
    for (std::size_t at = 0; at < utf8.size();) {
        out += next_cp866(utf8, at);
    }
    return out;
}

// The digits of a number as the programs print it.
class Digits {
  public:
    std::string_view view() const { return {text_ + first_, sizeof text_ - first_}; }
    void push_front(char c) { text_[--first_] = c; }

  private:
    char text_[20] = {};  // any long: "-9223372036854775808"
    std::size_t first_ = sizeof text_;
};

// "%o": the 16-bit value as unsigned octal, no prefix.
Digits octal16(long value);
// "%d": the 16-bit value as signed decimal.
Digits decimal16(long value);
// A whole long in decimal (the rates).
Digits decimal(long value);

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void write(const char* data, std::size_t size) = 0;
};

enum class Encoding { cp866, utf8 };

// The encoding for standard output: code page 866 unless it is a terminal
// whose character set, as the locale names it ("UTF-8", "ANSI_X3.4-1968",
// "IBM866", "CP866", "" for none), is something else than code page 866.
Encoding encoding_for(bool terminal, std::string_view charset);
// immediate: every print is written at once (a terminal).
// blocks_512: written in blocks of 512 bytes, the rest at flush (a file).
enum class Buffering { immediate, blocks_512 };
// lf: line ends go out as written.  crlf: every "\n" goes out as "\r\n",
// as a DOS or Windows C library writes a text stream; a bare "\r" (the
// progress lines) stays bare.
enum class LineEnd { lf, crlf };

// The control characters: C0 and DEL.  A terminal acts on them instead of
// showing them (ESC starts a sequence that can move the cursor, recolour or
// retitle the window), so text from outside the program never reaches the
// screen with them as they are.
constexpr bool is_control_char(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// One argument of Console::print: raw bytes for %s (a C string, a
// string_view, a std::string in hosted code), a number for %o / %d; or, made
// by own(), a piece of the program's own text for %s, converted as the
// format is; or, made by shown(), bytes from outside the program (a typed
// line that is refused, another program's name, what a device says of
// itself) with each control character made visible as a terminal's ^
// notation has it: ESC as ^[, Tab ^I, NUL ^@, DEL ^?; and a C1 control in
// UTF-8 (U+0080 to U+009F, which some terminals act on as well) as ESC and
// its 7-bit letter: CSI as ^[[.
class PrintArg {
  public:
    static PrintArg own(std::string_view utf8) {
        PrintArg arg(utf8);
        arg.kind_ = Kind::own;
        return arg;
    }
    static PrintArg shown(std::string_view bytes) {
        PrintArg arg(bytes);
        arg.kind_ = Kind::shown;
        return arg;
    }

    PrintArg(const char* text) : text_(text) {}       // NOLINT: implicit on purpose
    PrintArg(std::string_view text) : text_(text) {}  // NOLINT
    template <class Text, class = decltype(std::string_view(std::declval<const Text&>()))>
    PrintArg(const Text& text) : text_(std::string_view(text)) {}       // NOLINT
    PrintArg(long number) : number_(number), is_number_(true) {}        // NOLINT
    PrintArg(int number) : PrintArg(static_cast<long>(number)) {}       // NOLINT
    PrintArg(unsigned number) : PrintArg(static_cast<long>(number)) {}  // NOLINT

    std::string_view text() const { return text_; }
    long number() const { return number_; }
    bool is_number() const { return is_number_; }
    bool is_own() const { return kind_ == Kind::own; }
    bool is_shown() const { return kind_ == Kind::shown; }

  private:
    enum class Kind { bytes, own, shown };

    std::string_view text_;
    long number_ = 0;
    bool is_number_ = false;
    Kind kind_ = Kind::bytes;
};

class Console {
  public:
    Console(ByteSink& sink, Encoding encoding, Buffering buffering, LineEnd line_end = LineEnd::lf);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Formatted printing of the program's own text `format` (UTF-8), with
    // %s, %o and %d replaced by the arguments in order, and "%%" by "%".
    // A conversion without its argument, or of another letter, is a
    // mistake of the program: it is printed as it stands.  On a terminal
    // the text is written at once, in one write up to 512 bytes.
    void print(std::string_view format, std::initializer_list<PrintArg> args = {});
    // Writes out whatever is buffered.
    void flush();

  private:
    static constexpr std::size_t BLOCK = 512;

    void put(char c);
    // One character of the program's own text at text[at], converted;
    // `at` moved past it.
    void put_own(std::string_view text, std::size_t& at);
    void put_bytes(std::string_view bytes);
    void put_shown(std::string_view bytes);
    void put_block_byte(char c);

    ByteSink& sink_;
    Encoding encoding_;
    Buffering buffering_;
    LineEnd line_end_;
    char block_[BLOCK] = {};
    std::size_t used_ = 0;
};

}  // namespace bklink
