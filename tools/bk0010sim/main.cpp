// bk0010sim: a simulated BK-0010 at the far end of the line of sendel or
// recvel (a pty), or of a DOS program in DOSBox (the nullmodem).
//
// It makes the line, starts the command with what tells it where the line
// is, and plays the BK-0010 at the other end: taking a file from sendel,
// or sending a program image to recvel.  At the end it reports what went
// over the line and exits with the command's status.  The parts, each in
// its file: options, the line (pty_line, nullmodem, transport), pacing,
// the BK-0010's two sides (receive_side, send_side, with cts_hold and
// modem_watch), the command and its input (command, input_feeder,
// signals), the actions at a byte count, the report, and the session that
// drives them.
#include "tools/bk0010sim/options.hpp"
#include "tools/bk0010sim/session.hpp"

int main(int argc, char** argv) {
    bk0010sim::Session session(bk0010sim::parse_options(argc, argv));
    return session.run();
}
