// The functions that g++ calls on its own, for a program without the C
// library or libgcc (Debian has only a 64-bit libgcc.a, and a 32-bit one
// would be protected-mode code).  All of them are built with -m16 like the
// rest.
//
// The string functions use rep movsb / rep stosb: written as plain loops,
// GCC may turn them back into calls to themselves.
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "dos/runtime.hpp"

extern "C" {

void* memcpy(void* dst, const void* src, std::size_t n) {
    void* d = dst;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

void* memmove(void* dst, const void* src, std::size_t n) {
    if (dst <= src || static_cast<const char*>(src) + n <= static_cast<char*>(dst)) {
        return memcpy(dst, src, n);
    }
    // Overlapping with dst above src: copy from the last byte down.
    void* d = static_cast<char*>(dst) + n - 1;
    const void* s = static_cast<const char*>(src) + n - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return dst;
}

void* memset(void* dst, int c, std::size_t n) {
    void* d = dst;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dst;
}

int memcmp(const void* a, const void* b, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) {
            return p[i] < q[i] ? -1 : 1;
        }
    }
    return 0;
}

void* memchr(const void* s, int c, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(s);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == static_cast<unsigned char>(c)) {
            return const_cast<unsigned char*>(p + i);
        }
    }
    return nullptr;
}

std::size_t strlen(const char* s) {
    std::size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

// 64-bit division, by shift and subtract: a 386 divides 64 by 32 bits at
// most.
std::uint64_t __udivmoddi4(std::uint64_t n, std::uint64_t d, std::uint64_t* rem) {
    if (d == 0) {
        bklink::dos::fatal("runtime: division by zero");
    }
    std::uint64_t q = 0;
    std::uint64_t r = 0;
    for (int bit = 63; bit >= 0; --bit) {
        r = (r << 1) | ((n >> bit) & 1U);
        if (r >= d) {
            r -= d;
            q |= std::uint64_t{1} << bit;
        }
    }
    if (rem != nullptr) {
        *rem = r;
    }
    return q;
}

std::uint64_t __udivdi3(std::uint64_t n, std::uint64_t d) {
    return __udivmoddi4(n, d, nullptr);
}

std::uint64_t __umoddi3(std::uint64_t n, std::uint64_t d) {
    std::uint64_t r;
    __udivmoddi4(n, d, &r);
    return r;
}

// Signed: the quotient truncates toward zero, the remainder takes the
// dividend's sign, as C++ has them.
std::int64_t __divdi3(std::int64_t n, std::int64_t d) {
    const bool negative = (n < 0) != (d < 0);
    const std::uint64_t un =
        n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::uint64_t ud =
        d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
    const std::uint64_t q = __udivmoddi4(un, ud, nullptr);
    return static_cast<std::int64_t>(negative ? 0 - q : q);
}

std::int64_t __divmoddi4(std::int64_t n, std::int64_t d, std::int64_t* rem) {
    const std::int64_t q = __divdi3(n, d);
    if (rem != nullptr) {
        *rem = n - q * d;
    }
    return q;
}

std::int64_t __moddi3(std::int64_t n, std::int64_t d) {
    const std::uint64_t un =
        n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::uint64_t ud =
        d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
    std::uint64_t r;
    __udivmoddi4(un, ud, &r);
    return static_cast<std::int64_t>(n < 0 ? 0 - r : r);
}

// The C library's one multibyte function that the programs use: they count
// a name's characters with it (bklink::name_characters).  DOS text is code
// page 866, one byte a character.
std::size_t mbrtowc(wchar_t* wc, const char* s, std::size_t n, std::mbstate_t* /*state*/) {
    if (s == nullptr) {
        return 0;
    }
    if (n == 0) {
        return static_cast<std::size_t>(-2);
    }
    const auto byte = static_cast<unsigned char>(*s);
    if (wc != nullptr) {
        *wc = static_cast<wchar_t>(byte);
    }
    return byte == 0 ? 0 : 1;
}

void __cxa_pure_virtual() {
    bklink::dos::fatal("runtime: pure virtual call");
}

}  // extern "C"

// A class with a virtual destructor gets a deleting destructor that calls
// operator delete.  Nothing is ever allocated, so nothing can reach it.
void operator delete(void* /*p*/) noexcept {
    bklink::dos::fatal("runtime: delete without a heap");
}
void operator delete(void* /*p*/, std::size_t /*size*/) noexcept {
    bklink::dos::fatal("runtime: delete without a heap");
}
