#include "stdio_files.hpp"

#include <memory>
#include <string>
#include <utility>

#include "platform.hpp"

namespace bklink {

namespace {

// A call of the C library that fails may have been cut short by a signal
// (on Windows the console handler cancels a blocked read or write): the
// program looks at the note before it blames the file.
class StdioFile : public File {
  public:
    StdioFile(std::FILE* f, std::string name, bool keeps_contents, StdioFiles::Commit commit)
        : f_(f), name_(std::move(name)), keeps_contents_(keeps_contents), commit_(commit) {}
    ~StdioFile() override { close_stream(); }
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    int get() override {
        const int c = std::fgetc(f_);
        if (c == EOF) {
            if (std::ferror(f_) != 0) {
                fail();
            }
            return -1;
        }
        return c;
    }
    bool failed() const override { return failed_; }
    SystemError error() const override { return error_; }
    // Each byte goes to the system at once.
    bool put(std::uint8_t byte) override {
        if (f_ == nullptr) {
            return false;  // a truncate() that failed has closed it
        }
        if (std::fputc(byte, f_) == EOF || std::fflush(f_) != 0) {
            return fail();
        }
        return true;
    }
    bool truncate() override {
        if (!keeps_contents_) {
            return true;  // created empty, or opened with "wb" already
        }
        keeps_contents_ = false;
        // The C library's only way to empty a file: opening it again "wb".
        f_ = std::freopen(name_.c_str(), "wb", f_);
        if (f_ == nullptr) {
            return fail();
        }
        return true;
    }
    bool sync() override {
        if (f_ == nullptr || std::fflush(f_) != 0 || (commit_ != nullptr && !commit_(f_))) {
            return fail();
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
        if (!ok) {
            error_ = last_file_error(name_.c_str());
        }
        f_ = nullptr;
        return ok;
    }

    // Notes why the call just made failed.
    bool fail() {
        failed_ = true;
        error_ = last_file_error(name_.c_str());
        return false;
    }

    std::FILE* f_;
    std::string name_;
    bool keeps_contents_;
    StdioFiles::Commit commit_;
    bool failed_ = false;
    SystemError error_;
};

}  // namespace

OpenFile StdioFiles::open_read(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) {
        return OpenFile(last_file_error(name));
    }
    return OpenFile(*this, std::make_unique<StdioFile>(f, name, false, commit_).release());
}

OpenFile StdioFiles::open_write(const char* name) {
    // "r+b" opens an existing file for writing without emptying it; where
    // it fails (no such file, or one that may be written but not read),
    // "wb" creates the file, or empties it at once.
    bool keeps_contents = true;
    std::FILE* f = std::fopen(name, "r+b");
    if (f == nullptr) {
        keeps_contents = false;
        f = std::fopen(name, "wb");
    }
    if (f == nullptr) {
        return OpenFile(last_file_error(name));
    }
    return OpenFile(*this, std::make_unique<StdioFile>(f, name, keeps_contents, commit_).release());
}

void StdioFiles::release(File& file) {
    delete &file;  // made above
}

int StdinInput::get() {
    if (ended_) {
        return -1;
    }
    const int c = std::fgetc(stdin);
    ended_ = c == EOF;
    return ended_ ? -1 : c;
}

}  // namespace bklink
