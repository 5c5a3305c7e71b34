// What recvel stored goes back unchanged through sendel as a program image.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "recvel.hpp"
#include "sendel.hpp"
#include "sim_bk.hpp"

namespace bklink::testing {
namespace {

// recvel stores a 256-byte program sent by one simulated BK-0010, then sendel sends that file to
// another. Each run has its own World, so BACK.PBK is what links them.
class RoundTrip : public InScratchDir {};

TEST_F(RoundTrip, StoredFileGoesBackAsItCame) {
    Bytes stream = {0x00, 0x02, 0x00, 0x01};  // 256 bytes at 1000
    for (int i = 0; i < 256; ++i) {
        stream.push_back(static_cast<std::uint8_t>(255 - i));
    }
    {
        World w;
        sim::BkSender bk(stream);
        w.uart().attach(&bk);
        w.type("BACK.PBK\n\n");
        System sys = w.system();
        ASSERT_EQ(recvel_main(sys), EXIT_DONE);
    }
    World w;
    sim::BkReceiver bk;
    w.uart().attach(&bk);
    const char* argv[] = {"sendel", "BACK.PBK"};
    System sys = w.system();
    ASSERT_EQ(sendel_main(2, argv, sys), EXIT_DONE);
    w.drain();
    // sendel leads with the sync byte 0x55; after it the stream must match, its four header bytes
    // included.
    EXPECT_EQ(bk.received, cat({{0x55}, stream}));
}

}  // namespace
}  // namespace bklink::testing
