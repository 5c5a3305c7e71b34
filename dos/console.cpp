/*
 * Gathers text in one block that is flushed the moment it fills, so the next byte has room.
 */
#include "dos/console.hpp"

#include "dos/runtime.hpp"

namespace bklink::dos {

ConsoleSink::ConsoleSink() : device_(is_device(STDOUT)) {}

ConsoleSink::~ConsoleSink() {
    flush();
}

void ConsoleSink::write(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            // A byte of its own to put(), so CR and LF may fall in different blocks.
            put('\r');
        }
        put(data[i]);
    }
    if (device_) {
        flush();
    }
}

void ConsoleSink::flush() {
    if (used_ != 0) {
        dos::write(STDOUT, block_, used_);
        used_ = 0;
    }
}

void ConsoleSink::put(char c) {
    block_[used_++] = c;
    if (used_ == BLOCK) {
        flush();
    }
}

}  // namespace bklink::dos
