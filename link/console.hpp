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
#include <string>
#include <string_view>

namespace bklink {

// UTF-8 to code page 866.  Covers ASCII and the Russian alphabet, Ё and ё
// included; any other character becomes '?'.
std::string utf8_to_cp866(std::string_view utf8);

// "%o": the 16-bit value as unsigned octal, no prefix.
std::string octal16(long value);
// "%d": the 16-bit value as signed decimal.
std::string decimal16(long value);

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

// One argument of Console::print: raw bytes for %s, a number for %o / %d.
class PrintArg {
  public:
    PrintArg(const std::string& text) : text_(text) {}             // NOLINT: implicit on purpose
    PrintArg(const char* text) : text_(text) {}                    // NOLINT
    PrintArg(long number) : number_(number), is_number_(true) {}   // NOLINT
    PrintArg(int number) : PrintArg(static_cast<long>(number)) {}  // NOLINT
    PrintArg(unsigned number) : PrintArg(static_cast<long>(number)) {}  // NOLINT

    std::string_view text() const { return text_; }
    long number() const { return number_; }
    bool is_number() const { return is_number_; }

  private:
    std::string_view text_;
    long number_ = 0;
    bool is_number_ = false;
};

class Console {
  public:
    Console(ByteSink& sink, Encoding encoding, Buffering buffering, LineEnd line_end = LineEnd::lf);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Formatted printing of the program's own text `format` (UTF-8), with
    // %s, %o and %d replaced by the arguments in order.
    void print(std::string_view format, std::initializer_list<PrintArg> args = {});
    // Writes out whatever is buffered.
    void flush();

  private:
    void emit(std::string_view bytes);

    ByteSink& sink_;
    Encoding encoding_;
    Buffering buffering_;
    LineEnd line_end_;
    std::string pending_;
};

}  // namespace bklink
