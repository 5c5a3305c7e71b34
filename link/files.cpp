/*
 * Opens files by name through C stdio and wraps each stream in an object that owns it and closes
 * it once, at close() or on destruction. A failed read, write or flush stays noted in a flag; a
 * failed close shows only in its result.
 */
#include "link/files.hpp"

#include <cstdio>

namespace bklink {

namespace {

class StdioFile : public File {
public:
    explicit StdioFile(std::FILE* f) : f_(f) {}
    ~StdioFile() override { close_stream(); }
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    int get() override {
        const int c = std::fgetc(f_);
        if (c == EOF) {
            // fgetc gives EOF at the end and on an error alike; ferror tells them apart.
            failed_ = failed_ || std::ferror(f_) != 0;
            return -1;
        }
        return c;
    }
    bool failed() const override { return failed_; }
    // True may mean only buffered: a full disk can first show at flush() or close().
    bool put(std::uint8_t byte) override {
        if (std::fputc(byte, f_) == EOF) {
            failed_ = true;
            return false;
        }
        return true;
    }
    bool flush() override {
        if (f_ != nullptr && std::fflush(f_) != 0) {
            failed_ = true;
            return false;
        }
        return true;
    }
    bool close() override { return close_stream(); }

private:
    // Not virtual: the destructor closes through it.
    bool close_stream() {
        if (f_ == nullptr) {
            return true;
        }
        const bool ok = std::fclose(f_) == 0;
        // Cleared even when fclose fails, as the stream is gone either way.
        f_ = nullptr;
        return ok;
    }

    std::FILE* f_;
    bool failed_ = false;
};

std::unique_ptr<File> open_stdio(const std::string& name, const char* mode) {
    std::FILE* f = std::fopen(name.c_str(), mode);
    if (f == nullptr) {
        return nullptr;
    }
    return std::make_unique<StdioFile>(f);
}

}  // namespace

std::unique_ptr<File> StdioFiles::open_read(const std::string& name) {
    return open_stdio(name, "rb");
}

std::unique_ptr<File> StdioFiles::open_write(const std::string& name) {
    // "w" empties an existing file at the open.
    return open_stdio(name, "wb");
}

}  // namespace bklink
