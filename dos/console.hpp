// Standard output of a DOS program, as a DOS C library's stdout has it in
// text mode.
#pragma once

#include <cstddef>

#include "link/console.hpp"

namespace bklink::dos {

// Handle 1.  Bytes go out as given (the caller hands code page 866 text),
// except that every "\n" leaves as CR LF; a bare "\r" (a progress line)
// stays bare.  On a device (the screen) each write() goes out at once; to
// a file (`> FILE`) the text goes out in blocks of 512 bytes, and the rest
// at flush() or at the destruction.  IOCTL 4400h tells which, once, at the
// construction.  A failed write (a full disk) is dropped: there is nowhere
// left to report it.
class ConsoleSink : public ByteSink {
  public:
    ConsoleSink();
    ~ConsoleSink() override;
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;

    void write(const char* data, std::size_t size) override;
    // Writes out what is gathered.
    void flush();
    // Whether standard output is a device.
    bool on_device() const { return device_; }

  private:
    static constexpr std::size_t BLOCK = 512;

    void put(char c);

    bool device_;
    std::size_t used_ = 0;
    char block_[BLOCK];
};

}  // namespace bklink::dos
