// The nullmodem stream, both ways, over a socketpair in place of DOSBox.
#include "tools/bk0010sim/nullmodem.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <vector>

namespace bk0010sim {

// Where argument-dependent lookup finds them, for the expectations.
bool operator==(const LineEvent& a, const LineEvent& b) {
    return a.kind == b.kind && a.value == b.value;
}

// GoogleTest calls this to show an event in a failed expectation. The cast makes the value print
// as a number: 0x41 appears as "data 65", not as a letter.
void PrintTo(const LineEvent& e, std::ostream* os) {
    *os << (e.kind == LineEvent::Kind::data ? "data " : "lines ") << static_cast<int>(e.value);
}

namespace {

using Kind = LineEvent::Kind;
using Bytes = std::vector<std::uint8_t>;

LineEvent data(std::uint8_t b) {
    return {Kind::data, b};
}
LineEvent lines(std::uint8_t c) {
    return {Kind::lines, c};
}

// The events of `chunks`, decoded one after the other, as reads would
// deliver them.
std::vector<LineEvent> decode(const std::vector<Bytes>& chunks) {
    // One decoder serves all the chunks, so an FF that ends one chunk is still pending when the
    // next begins.
    NullmodemDecoder decoder;
    std::vector<LineEvent> events;
    for (const Bytes& chunk : chunks) {
        // A byte completes at most one event, so chunk.size() slots are enough; the resize then
        // cuts the vector to the number decoded.
        std::vector<LineEvent> out(chunk.size());
        out.resize(decoder.decode(chunk.data(), chunk.size(), out.data()));
        events.insert(events.end(), out.begin(), out.end());
    }
    return events;
}

struct DecodeCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<LineEvent> events;
};

TEST(NullmodemDecoder, TurnsTheStreamIntoBytesAndLineChanges) {
    const DecodeCase cases[] = {
        {"plain bytes", {{0x00, 0x41, 0xFE}}, {data(0x00), data(0x41), data(0xFE)}},
        {"FF doubled is a data byte", {{0xFF, 0xFF}}, {data(0xFF)}},
        {"RTS on, then off", {{0xFF, 0x01, 0xFF, 0x00}}, {lines(LINE_RTS), lines(0)}},
        {"DTR and break", {{0xFF, 0x02, 0xFF, 0x04}}, {lines(LINE_DTR), lines(LINE_BREAK)}},
        {"mixed, in order",
         {{0x41, 0xFF, 0xFF, 0x42, 0xFF, 0x01, 0x43}},
         {data(0x41), data(0xFF), data(0x42), lines(LINE_RTS), data(0x43)}},
        {"an escape split across reads",
         {{0x41, 0xFF}, {0x01, 0x42}},
         {data(0x41), lines(LINE_RTS), data(0x42)}},
        {"a doubled FF split across reads", {{0xFF}, {0xFF}}, {data(0xFF)}},
        {"FF FF FF then a code: data, then a change",
         {{0xFF, 0xFF, 0xFF}, {0x03}},
         {data(0xFF), lines(LINE_RTS | LINE_DTR)}},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(decode(c.chunks), c.events) << c.name;
    }
}

// A line over one end of a socketpair; the test plays DOSBox at the other.
class NullmodemLineTest : public ::testing::Test {
  protected:
    // SOCK_SEQPACKET keeps the limits of each send(), SOCK_STREAM does not, so a test picks the
    // type by what it checks. A failed ASSERT here leaves this helper, not the test that called
    // it.
    void open_pair(int type) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
        line_ = std::make_unique<NullmodemLine>(fds[0]);
        dosbox_ = fds[1];
    }
    void TearDown() override {
        // A test that closes the far end itself sets dosbox_ to -1, so that the descriptor is not
        // closed twice.
        if (dosbox_ >= 0) {
            ::close(dosbox_);
        }
    }

    // What DOSBox got, one record per send() on a SOCK_SEQPACKET pair.
    std::vector<Bytes> records_sent() {
        std::vector<Bytes> records;
        for (;;) {
            std::uint8_t buffer[16];
            // MSG_DONTWAIT makes recv() fail instead of waiting once the queue is empty, which
            // ends the loop. The buffer must be longer than the longest record expected, as a
            // packet's excess bytes would be dropped.
            const ssize_t n = ::recv(dosbox_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                return records;
            }
            records.emplace_back(buffer, buffer + n);
        }
    }

    void dosbox_sends(const Bytes& bytes) {
        ASSERT_EQ(::send(dosbox_, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Everything the line has for us now (the socketpair delivers at once).
    std::vector<LineEvent> received() {
        // Asks for up to four events at a time until a call brings none. A far end that has closed
        // must also give 0 here, with no events.
        std::vector<LineEvent> all;
        for (;;) {
            LineEvent events[4];
            std::size_t count = 0;
            EXPECT_EQ(line_->receive(events, 4, count), 0);
            if (count == 0) {
                return all;
            }
            all.insert(all.end(), events, events + count);
        }
    }

    std::unique_ptr<NullmodemLine> line_;
    int dosbox_ = -1;
};

TEST_F(NullmodemLineTest, SendsFFDoubledAndEachLinePairInOneSend) {
    open_pair(SOCK_SEQPACKET);
    EXPECT_EQ(line_->send_byte(0x41), 0);
    EXPECT_EQ(line_->send_byte(0xFF), 0);
    EXPECT_EQ(line_->set_cts(true), 0);
    EXPECT_EQ(line_->send_byte(0x00), 0);
    EXPECT_EQ(line_->set_cts(false), 0);
    // One inner list is one send(): had FF and its second byte gone out separately, they would be
    // two records and the comparison would fail.
    const std::vector<Bytes> expected = {{0x41}, {0xFF, 0xFF}, {0xFF, 0x01}, {0x00}, {0xFF, 0x00}};
    EXPECT_EQ(records_sent(), expected);
}

TEST_F(NullmodemLineTest, FollowsRtsAndKeepsTheOrder) {
    open_pair(SOCK_STREAM);
    EXPECT_FALSE(line_->rts());
    EXPECT_TRUE(line_->paced());
    // The long run of events makes receive() go round more than once.
    dosbox_sends({0xFF, 0x01, 0x55, 0xFF, 0xFF, 0x00, 0xFF});
    // FF 01 is the RTS change, 55 a byte, FF FF the byte FF, and 00 a byte. These four fill the
    // array in received(), and the last FF stays pending without an event.
    EXPECT_EQ(received(),
              (std::vector<LineEvent>{lines(LINE_RTS), data(0x55), data(0xFF), data(0x00)}));
    EXPECT_TRUE(line_->rts());
    dosbox_sends({0x02});  // the pair completed: DTR on, RTS off
    EXPECT_EQ(received(), std::vector<LineEvent>{lines(LINE_DTR)});
    // A code holds the state of all the lines, not a change to one: 02 has the RTS bit clear, so
    // RTS falls as DTR rises.
    EXPECT_FALSE(line_->rts());
    EXPECT_EQ(line_->lines(), LINE_DTR);
}

TEST_F(NullmodemLineTest, SeesTheFarEndGo) {
    open_pair(SOCK_STREAM);
    dosbox_sends({0x41});
    ::close(dosbox_);
    dosbox_ = -1;
    // The byte sent before the close must still arrive; the end of the stream is noticed after it,
    // in the same received().
    EXPECT_EQ(received(), std::vector<LineEvent>{data(0x41)});
    EXPECT_FALSE(line_->open());
    EXPECT_NE(line_->send_byte(0x42), 0);
}

TEST_F(NullmodemLineTest, SeesTheFarEndGoWhileSending) {
    open_pair(SOCK_STREAM);
    ::close(dosbox_);
    dosbox_ = -1;
    // Nothing is read first, so the send itself has to find the far end gone. The error must come
    // back as a value: SIGPIPE, left to its default action, would end the test process.
    EXPECT_EQ(line_->send_byte(0x42), EPIPE);
    EXPECT_FALSE(line_->open());
    EXPECT_EQ(line_->fd(), -1);
}

TEST(NullmodemListener, TakesOneClientOnLoopbackWithinItsTime) {
    int listener = -1;
    std::uint16_t port = 0;
    ASSERT_EQ(listen_loopback(listener, port), 0);
    EXPECT_NE(port, 0);
    int client = -1;
    // Nobody has connected yet, so the wait must run out after its 20 ms.
    EXPECT_EQ(accept_within(listener, 20, client), ETIMEDOUT);

    const int dosbox = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The listening socket's queue completes the connection before it is accepted, so one thread
    // can play both ends.
    ASSERT_EQ(::connect(dosbox, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(accept_within(listener, 5000, client), 0);
    NullmodemLine line(client);
    EXPECT_EQ(line.set_cts(true), 0);
    std::uint8_t got[2] = {};
    // MSG_WAITALL waits for both bytes, since TCP may deliver the FF 01 of CTS on in pieces.
    EXPECT_EQ(::recv(dosbox, got, 2, MSG_WAITALL), 2);
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(got[1], 0x01);
    ::close(dosbox);
    ::close(listener);
}

}  // namespace
}  // namespace bk0010sim
