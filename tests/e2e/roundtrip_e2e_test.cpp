// A program image from the BK-0010 to the PC and back, through both built
// programs.
#include "pty_run.hpp"

namespace bklink::e2e {
namespace {

using RoundTripOnPty = PtyTest;

TEST_F(RoundTripOnPty, WhatRecvelStoresSendelSendsBackUnchanged) {
    const Bytes original = image(01000, all_byte_values());
    write_file("from_bk.img", original);

    const PtyRun in = recvel({"--send", "from_bk.img", "--input", "GAME.PBK\n\n"});
    ASSERT_EQ(in.status, 0) << in.errors;

    const PtyRun out = sendel({"--receive", "to_bk.img", "--sync"}, {"GAME.PBK"});
    ASSERT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(out["answer"], "125");
    EXPECT_EQ(read_file("to_bk.img"), original);
}

}  // namespace
}  // namespace bklink::e2e
