// The report: what went over the line, as key=value lines, on standard
// error (each line after "bk0010sim: ") or in the file of --report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bk0010sim {

class Report {
  public:
    // Creates `path`, or writes to standard error when it is empty.  Fails
    // the tool when it cannot create the file.
    explicit Report(const std::string& path);
    // Closes the file; fails the tool when its writing failed.
    void close();

    void add(const char* key, const std::string& value);
    void add(const char* key, const char* value) { add(key, std::string(value)); }
    void add(const char* key, std::size_t value) { add(key, std::to_string(value)); }
    void add(const char* key, double value) { add(key, std::to_string(value)); }
    void add_yes_no(const char* key, bool value) { add(key, value ? "yes" : "no"); }

  private:
    std::string path_;
    std::FILE* file_;
    const char* prefix_;
};

// "%lo".
std::string octal(unsigned long value);

// When bytes crossed the line, for the transfer's time and its rate.
struct Crossings {
    bool any = false;
    std::int64_t first_ns = 0;  // the first byte of the transfer's timed span
    std::int64_t last_ns = 0;
    unsigned long rate_at_first = 0;  // the line's rate when the first byte crossed
    unsigned long pace_at_first = 0;  // the rate bytes were paced at then

    void crossed(std::int64_t now_ns, unsigned long rate_bps, unsigned long pace_bps) {
        if (!any) {
            any = true;
            first_ns = now_ns;
            rate_at_first = rate_bps;
            pace_at_first = pace_bps;
        }
        last_ns = now_ns;
    }
};

// A stretch of the transfer: `bytes` crossed between `start_ns` and
// `end_ns`, which a line kept busy makes equal to its own rate.
struct TimedSpan {
    std::size_t bytes = 0;
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
};

// transfer_seconds, bytes_per_second and, where the bytes were paced at
// `pace_bps` (not 0), line_fraction: the share of the line's rate that the
// transfer reached.
void add_span(Report& report, const TimedSpan& span, unsigned long pace_bps);

}  // namespace bk0010sim
