// The simulated PMIC register file: events latch in the status registers
// and clear only by writing their bits back, masks gate the interrupt line,
// other registers store what is written, and injected failures hit one
// access each.
#include <gtest/gtest.h>

#include "standins/pmicsim/pmicsim.h"

namespace {

TEST(pmicsim, StatusLatchesAndClearsByWritingOnes)
{
    pmicsim::pmic p;
    unsigned v = 0xff;
    p.raise(1, 0x05);
    p.raise(1, 0x02);
    ASSERT_EQ(p.read(2, &v), 0);
    EXPECT_EQ(v, 0x07u);
    ASSERT_EQ(p.read(2, &v), 0);  // reading does not clear
    EXPECT_EQ(v, 0x07u);
    ASSERT_EQ(p.write(2, 0x04), 0);
    EXPECT_EQ(p.reg(2), 0x03u);
    ASSERT_EQ(p.write(2, 0x00), 0);
    EXPECT_EQ(p.reg(2), 0x03u);
    p.raise(3, 0xff);  // no fourth status register
    EXPECT_EQ(p.reg(4), 0u);
}

TEST(pmicsim, LineFollowsUnmaskedStatus)
{
    pmicsim::pmic p;
    EXPECT_FALSE(p.line());
    ASSERT_EQ(p.write(6, 0x04), 0);  // mask bit 2 of the third register
    p.raise(2, 0x04);
    EXPECT_FALSE(p.line());
    p.raise(2, 0x01);
    EXPECT_TRUE(p.line());
    ASSERT_EQ(p.write(3, 0x01), 0);
    EXPECT_FALSE(p.line());
    ASSERT_EQ(p.write(6, 0x00), 0);
    EXPECT_TRUE(p.line());
}

TEST(pmicsim, PlainRegistersLogAndFailures)
{
    pmicsim::pmic p;
    unsigned v = 0;
    ASSERT_EQ(p.write(0x20, 0x5a), 0);
    ASSERT_EQ(p.read(0x20, &v), 0);
    EXPECT_EQ(v, 0x5au);
    ASSERT_EQ(p.log.size(), 2u);
    EXPECT_TRUE(p.log[0].write);
    EXPECT_FALSE(p.log[1].write);
    EXPECT_EQ(p.log[1].value, 0x5au);

    p.fail_next_write(-5);
    EXPECT_EQ(p.write(4, 0xff), -5);
    EXPECT_EQ(p.reg(4), 0u);  // the failed write changed nothing
    EXPECT_EQ(p.write(4, 0xff), 0);
    p.fail_next_read(-110);
    EXPECT_EQ(p.read(4, &v), -110);
    EXPECT_EQ(p.read(4, &v), 0);
    EXPECT_EQ(v, 0xffu);
    EXPECT_EQ(p.log.size(), 4u);  // failed accesses are not logged

    EXPECT_EQ(p.write(0x100, 1), -5);
    EXPECT_EQ(p.write(1, 0x100), -5);
    EXPECT_EQ(p.violations.size(), 2u);
}

}  // namespace
