/*
 * Writes results as key=value lines and turns a timed span into a duration, a byte rate and a
 * share of the paced rate. Lines are added first, then close() ends the report.
 */
#include "tools/bk0010sim/report.hpp"

#include <cerrno>

#include "tools/bk0010sim/failure.hpp"
#include "tools/bk0010sim/pacing.hpp"

namespace bk0010sim {

Report::Report(const std::string& path) : path_(path), file_(stderr), prefix_("bk0010sim: ") {
    if (!path_.empty()) {
        file_ = std::fopen(path_.c_str(), "w");
        if (file_ == nullptr) {
            fail("cannot create " + path_, errno);
        }
        prefix_ = "";
    }
}

void Report::close() {
    // Buffered lines may be written out only here, so the result of fclose matters.
    if (file_ != stderr && std::fclose(file_) != 0) {
        fail("cannot write " + path_, errno);
    }
    file_ = stderr;
}

void Report::add(const char* key, const std::string& value) {
    std::fprintf(file_, "%s%s=%s\n", prefix_, key, value.c_str());
}

std::string octal(unsigned long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lo", value);
    return buf;
}

void add_span(Report& report, const TimedSpan& span, unsigned long pace_bps) {
    // The span must have end_ns after start_ns, as both divisions below rely on it.
    const double seconds = static_cast<double>(span.end_ns - span.start_ns) / 1e9;
    report.add("transfer_seconds", seconds);
    report.add("bytes_per_second", static_cast<double>(span.bytes) / seconds);
    if (pace_bps > 0) {
        // The time the bytes need back to back at pace_bps: 2 s ideal in 2.5 s gives 0.8.
        const double ideal = static_cast<double>(span.bytes) * LinePacer::BITS_PER_BYTE /
                             static_cast<double>(pace_bps);
        report.add("line_fraction", ideal / seconds);
    }
}

}  // namespace bk0010sim
