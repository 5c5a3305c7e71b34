// The command's standard input, fed one line at a time: the next line goes
// into the pipe only when the command has read everything before it.  A
// stdio reader takes whatever the pipe holds, so without this the name and
// the go-ahead would be swallowed together and the tool could not tell when
// the user's Enter has been read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace bk0010sim {

class InputFeeder {
  public:
    // Feeds the pipe's write end `pipe_fd` (which it then owns) from
    // `script`, or without one from the tool's own standard input.
    InputFeeder(int pipe_fd, std::optional<std::string> script);
    ~InputFeeder();
    InputFeeder(const InputFeeder&) = delete;
    InputFeeder& operator=(const InputFeeder&) = delete;

    // Whether the tool reads its own standard input now.
    bool wants_stdin() const { return from_stdin_ && fd_ >= 0; }
    // Takes what the tool's standard input has (once poll() said so).
    void read_stdin();
    // Moves the next line on once the last has been read.
    void step();
    // Whether the command has read its go-ahead: the second line of its
    // input (after the file name), or the end of its input.
    bool go_ahead_read() const { return lines_read_ >= 2 || ended_; }
    // Whether a line waits in the pipe for the command to read it.
    bool waiting() const { return in_pipe_; }
    // Closes the pipe: the command's input ends.
    void close();

  private:
    int fd_;
    bool from_stdin_;
    std::string pending_;
    bool in_pipe_ = false;
    bool line_in_pipe_ = false;
    std::size_t lines_read_ = 0;
    bool ended_ = false;  // all of the input went in, and the pipe is closed
};

}  // namespace bk0010sim
