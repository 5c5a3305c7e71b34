#include "console.hpp"

#include <stdexcept>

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
    if (i + extra >= s.size()) {  // cut short
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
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

std::string utf8_to_cp866(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        out += cp866_of(next_code_point(utf8, i));
    }
    return out;
}

Encoding encoding_for(bool terminal, std::string_view charset) {
    if (!terminal) {
        return Encoding::cp866;
    }
    // The names the C libraries and iconv give code page 866: CP866,
    // IBM866, 866, csIBM866, in any case, with or without '-' or '_'.
    std::string name;
    for (const char c : charset) {
        if (c != '-' && c != '_') {
            name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    const bool cp866 = name == "CP866" || name == "IBM866" || name == "866" || name == "CSIBM866";
    return cp866 ? Encoding::cp866 : Encoding::utf8;
}

std::string octal16(long value) {
    unsigned v = static_cast<std::uint16_t>(value);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (v & 7U)));
        v >>= 3;
    } while (v != 0);
    return digits;
}

std::string decimal16(long value) {
    return std::to_string(static_cast<std::int16_t>(value));
}

Console::Console(ByteSink& sink, Encoding encoding, Buffering buffering, LineEnd line_end)
    : sink_(sink), encoding_(encoding), buffering_(buffering), line_end_(line_end) {}

Console::~Console() {
    flush();
}

void Console::print(std::string_view format, std::initializer_list<PrintArg> args) {
    std::string out;
    std::string literal;
    const auto own_text = [&] {
        out += encoding_ == Encoding::cp866 ? utf8_to_cp866(literal) : literal;
        literal.clear();
    };
    const PrintArg* arg = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            literal += c;
            continue;
        }
        const char conv = format[++i];
        if (conv == '%') {
            literal += '%';
            continue;
        }
        if (arg == args.end()) {
            throw std::logic_error("Console::print: too few arguments");
        }
        own_text();
        switch (conv) {
            case 's':
                out += arg->text();
                break;
            case 'o':
                out += octal16(arg->number());
                break;
            case 'd':
                out += decimal16(arg->number());
                break;
            default:
                throw std::logic_error("Console::print: unknown conversion");
        }
        ++arg;
    }
    own_text();
    if (line_end_ == LineEnd::crlf) {
        std::string translated;
        translated.reserve(out.size() + out.size() / 8);
        for (const char c : out) {
            if (c == '\n') {
                translated += '\r';
            }
            translated += c;
        }
        out.swap(translated);
    }
    emit(out);
}

void Console::emit(std::string_view bytes) {
    if (buffering_ == Buffering::immediate) {
        if (!bytes.empty()) {
            sink_.write(bytes.data(), bytes.size());
        }
        return;
    }
    constexpr std::size_t BLOCK = 512;
    pending_ += bytes;
    std::size_t done = 0;
    while (pending_.size() - done >= BLOCK) {
        sink_.write(pending_.data() + done, BLOCK);
        done += BLOCK;
    }
    pending_.erase(0, done);
}

void Console::flush() {
    if (!pending_.empty()) {
        sink_.write(pending_.data(), pending_.size());
        pending_.clear();
    }
}

}  // namespace bklink
