/*
 * Formats the programs' messages and carries them byte by byte into a 512-byte block that is
 * handed to a ByteSink. print walks the format once: its literal text goes through put_own, which
 * converts to code page 866 when that encoding is set, while an argument takes the path its
 * conversion letter and kind select. Those paths meet in put, which settles line ends, and
 * put_block_byte, which fills the block. Buffered bytes can outlive a print call, and the
 * destructor flushes them, so the sink must outlive the Console.
 */
#include "console.hpp"

namespace bklink {

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i.  Malformed input gives
// U+FFFD and moves one byte on.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // The last byte needed is s[i + extra], so that index must lie inside the text: a lone 0xD0
    // has 0 + 1 >= 1 and gives U+FFFD.
    if (i + extra >= s.size()) {  // cut short
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is decoded
            // afresh: 0xD0 0x41 gives U+FFFD, then 'A'.
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte appends six bits: for 0xD0 0x90, 0x10 becomes (0x10 << 6) | 0x10
        // = 0x410, the letter А.
        cp = (cp << 6) | (c & 0x3F);
    }
    i += extra + 1;
    return cp;
}

char cp866_of(char32_t cp) {
    if (cp < 0x80) {
        return static_cast<char>(cp);
    }
    if (cp >= 0x0410 && cp <= 0x043F) {  // А..Я, а..п
        return static_cast<char>(0x80 + (cp - 0x0410));
    }
    // Code page 866 splits the small letters: п is 0xAF but р is 0xE0, so one offset cannot serve
    // both ranges.
    if (cp >= 0x0440 && cp <= 0x044F) {  // р..я
        return static_cast<char>(0xE0 + (cp - 0x0440));
    }
    if (cp == 0x0401) {  // Ё
        return static_cast<char>(0xF0);
    }
    if (cp == 0x0451) {  // ё
        return static_cast<char>(0xF1);
    }
    return '?';
}

}  // namespace

char next_cp866(std::string_view utf8, std::size_t& at) {
    return cp866_of(next_code_point(utf8, at));
}

namespace {

// Whether `charset`, with '-' and '_' left out and a to z folded, is `name`.
bool charset_is(std::string_view charset, std::string_view name) {
    std::size_t matched = 0;
    for (const char c : charset) {
        if (c == '-' || c == '_') {
            continue;
        }
        const char folded = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        // The length test comes first, so a longer charset never reads past the end of name. name
        // is compared unfolded and must be in capitals without '-' or '_'.
        if (matched == name.size() || name[matched] != folded) {
            return false;
        }
        ++matched;
    }
    return matched == name.size();
}

}  // namespace

Encoding encoding_for(bool terminal, std::string_view charset) {
    if (!terminal) {
        return Encoding::cp866;
    }
    // The names the C libraries and iconv give code page 866: CP866,
    // IBM866, 866, csIBM866, in any case, with or without '-' or '_'.
    const bool cp866 = charset_is(charset, "CP866") || charset_is(charset, "IBM866") ||
                       charset_is(charset, "866") || charset_is(charset, "CSIBM866");
    return cp866 ? Encoding::cp866 : Encoding::utf8;
}

Digits octal16(long value) {
    Digits digits;
    // Keeps the low 16 bits, so -1 becomes 65535 and gives 177777. The loop below runs at least
    // once, so 0 gives "0".
    unsigned v = static_cast<std::uint16_t>(value);
    do {
        digits.push_front(static_cast<char>('0' + (v & 7U)));
        v >>= 3;
    } while (v != 0);
    return digits;
}

Digits decimal(long value) {
    Digits digits;
    // The magnitude in unsigned arithmetic: the most negative long has no
    // positive one.
    auto magnitude = static_cast<unsigned long>(value);
    if (value < 0) {
        magnitude = 0UL - magnitude;
    }
    do {
        digits.push_front(static_cast<char>('0' + magnitude % 10UL));
        magnitude /= 10UL;
    } while (magnitude != 0);
    if (value < 0) {
        digits.push_front('-');
    }
    return digits;
}

Digits decimal16(long value) {
    // The narrowing comes before the digits are taken: 40000 becomes 40000 - 65536 = -25536.
    return decimal(static_cast<std::int16_t>(value));
}

Console::Console(ByteSink& sink, Encoding encoding, Buffering buffering, LineEnd line_end)
    : sink_(sink), encoding_(encoding), buffering_(buffering), line_end_(line_end) {}

Console::~Console() {
    flush();
}

void Console::print(std::string_view format, std::initializer_list<PrintArg> args) {
    const PrintArg* arg = args.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i] == '%' && i + 1 < format.size()) {
            const char conv = format[i + 1];
            if (conv == '%') {
                put('%');
                i += 2;
                continue;
            }
            // The letter alone decides whether text or number is read: a number under %s prints
            // nothing, and a text under %d prints 0. Surplus arguments are ignored.
            if (arg != args.end() && (conv == 's' || conv == 'o' || conv == 'd')) {
                if (conv == 's' && arg->is_own()) {
                    const std::string_view text = arg->text();
                    for (std::size_t at = 0; at < text.size();) {
                        put_own(text, at);
                    }
                } else if (conv == 's' && arg->is_shown()) {
                    put_shown(arg->text());
                } else if (conv == 's') {
                    put_bytes(arg->text());
                } else {
                    // The view points into a temporary Digits, which lives until put_bytes
                    // returns; the view must not be kept longer.
                    put_bytes(
                        (conv == 'o' ? octal16(arg->number()) : decimal16(arg->number())).view());
                }
                ++arg;
                i += 2;
                continue;
            }
            // A conversion without its argument, or of another letter:
            // printed as it stands, below.
        }
        put_own(format, i);
    }
    if (buffering_ == Buffering::immediate) {
        flush();
    }
}

void Console::put_own(std::string_view text, std::size_t& at) {
    if (encoding_ == Encoding::cp866) {
        put(next_cp866(text, at));
    } else {
        put(text[at++]);
    }
}

// One byte of the text, with its line end as the stream has it.
void Console::put(char c) {
    if (c == '\n' && line_end_ == LineEnd::crlf) {
        put_block_byte('\r');
    }
    put_block_byte(c);
}

void Console::put_bytes(std::string_view bytes) {
    for (const char c : bytes) {
        put(c);
    }
}

void Console::put_shown(std::string_view bytes) {
    constexpr char C1_LEAD = static_cast<char>(0xC2);  // UTF-8 of U+0080 to U+00BF
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0U;
        if (is_control_char(c)) {
            put('^');
            // ESC, 0x1B, gives 0x5B, '['. A newline becomes ^J here, so it never reaches the
            // line-end handling in put.
            put(c == 0x7F ? '?' : static_cast<char>(c + 0x40));
        } else if (c == C1_LEAD && next >= 0x80 && next <= 0x9F) {
            put('^');
            put('[');
            // For U+009B the second byte 0x9B gives 0x5B, so ^[[ goes out; the extra ++i then
            // skips that byte.
            put(static_cast<char>(next - 0x40));
            ++i;
        } else {
            put(c);
        }
    }
}

void Console::put_block_byte(char c) {
    block_[used_++] = c;
    // Emptying the block as soon as it fills keeps used_ below BLOCK between calls, so the store
    // above stays in bounds.
    if (used_ == BLOCK) {
        sink_.write(block_, BLOCK);
        used_ = 0;
    }
}

void Console::flush() {
    if (used_ != 0) {
        sink_.write(block_, used_);
        used_ = 0;
    }
}

}  // namespace bklink
