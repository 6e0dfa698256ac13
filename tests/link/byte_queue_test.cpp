#include <gtest/gtest.h>

#include "link/byte_queue.h"

TEST(ByteQueue, EmptyQueueGivesNothingAndLeavesTheOutputAlone) {
  ByteQueue q;
  BYTE out = 0xAA;
  EXPECT_EQ(q.GetSize(), 0);
  EXPECT_FALSE(q.GetByte(&out));
  EXPECT_EQ(out, 0xAA);
  ASSERT_TRUE(q.PutByte(1));
  q.Clear();
  EXPECT_EQ(q.GetSize(), 0);
  EXPECT_FALSE(q.GetByte(&out));
  EXPECT_EQ(out, 0xAA);
}

TEST(ByteQueue, HoldsOneLessThanItsSize) {
  ByteQueue q;
  for (int i = 0; i < BUFF_SIZE - 1; ++i) ASSERT_TRUE(q.PutByte(static_cast<BYTE>(i)));
  EXPECT_EQ(q.GetSize(), 8191);
  EXPECT_EQ(q.GetFree(), 0);
  EXPECT_FALSE(q.PutByte(0x55));
  EXPECT_EQ(q.GetSize(), 8191);
  BYTE b = 0;
  for (int i = 0; i < BUFF_SIZE - 1; ++i) {
    ASSERT_TRUE(q.GetByte(&b));
    ASSERT_EQ(b, static_cast<BYTE>(i)) << "byte " << i;  // the refused byte never got in
  }
  EXPECT_FALSE(q.GetByte(&b));
}

TEST(ByteQueue, CountsRightAcrossTheWrap) {
  ByteQueue q;
  // Start near the end of the array so that every size is seen across the wrap.
  BYTE b = 0;
  for (int i = 0; i < 8000; ++i) q.PutByte(0);
  for (int i = 0; i < 8000; ++i) q.GetByte(&b);
  int expected = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(q.PutByte(static_cast<BYTE>(i)));
    ++expected;
    ASSERT_EQ(q.GetSize(), expected);
    if (i % 3 == 2) {
      ASSERT_TRUE(q.GetByte(&b));
      --expected;
      ASSERT_EQ(q.GetSize(), expected);
    }
  }
}

TEST(ByteQueue, ChunkFitsOnlyWhenItLeavesTheFreeSlot) {
  // The watcher stores a 2048-byte chunk only when all of it fits.
  struct Case {
    int queued;
    bool fits;
  } cases[] = {{6143, true}, {6144, false}, {0, true}, {8191, false}};
  for (const Case& c : cases) {
    ByteQueue q;
    for (int i = 0; i < c.queued; ++i) q.PutByte(0);
    EXPECT_EQ(q.GetFree() >= 2048, c.fits) << c.queued << " queued";
  }
}
