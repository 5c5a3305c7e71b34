// A pty pair as the line: the program opens the slave (BKLINK_COM1 and
// BKLINK_COM2 name it), the BK-0010 plays on the master.
//
// A pty has no modem lines: CTS always reads on at the program's end and
// RTS reaches nobody, and it has no rate of its own: the BK-0010's side
// paces what crosses it (LinePacer) at the rate the program set, read back
// from the line.
#pragma once

#include <cstdint>
#include <string>

#include "tools/bk0010sim/peer_line.hpp"

namespace bk0010sim {

class PtyLine final : public PeerLine {
  public:
    // Makes the pair, raw and without a rate (pty_rate.hpp), so that the
    // moment the program sets its rate shows.  The tool holds the slave
    // open too, so that the line and its settings outlive the program.
    // Fails the tool when the pair cannot be made.
    PtyLine();
    ~PtyLine() override;
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    // Reads the line's rate now.  line_set() once the program has set one.
    void look();
    bool line_set() const { return line_set_; }

    int fd() const override { return master_; }
    bool open() const override { return master_ >= 0; }
    // Reads the rate a last time, then closes the master and the slave.
    void hang_up() override;
    int send(const std::uint8_t* data, std::size_t size, std::size_t& sent) override;
    int receive(LineEvent* events, std::size_t max, std::size_t& count) override;
    // The slave's input queue has stayed empty for SETTLE_NS: the kernel
    // moves pty data from the master to the slave in deferred work, not
    // within the write, so one empty look is not enough.
    bool delivered(std::int64_t now_ns) override;
    bool modem_lines() const override { return false; }
    int set_cts(bool /*on*/) override;
    bool rts() const override { return false; }
    bool paced() const override { return false; }
    unsigned long rate_bps() const override { return rate_bps_; }

    static constexpr std::int64_t SETTLE_NS = 100'000'000;

  private:
    void close_pair();

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    unsigned long rate_bps_ = 0;  // the rate when last looked at
    bool line_set_ = false;
    std::int64_t empty_since_ns_ = 0;  // 0: the slave's queue was not found empty
};

}  // namespace bk0010sim
