// An output's queue while its writer is stuck: the posting side never waits, work that may be
// dropped is bounded and counted, work that must be done is all done, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/console/output_channel.h"
#include "platform/sync.h"

TEST(OutputChannel, AStuckWriterLosesOnlyDroppableWorkAndNeverHoldsUpThePoster) {
  OutputChannel channel(100);
  platform::Event release;
  std::atomic<bool> writing{false};
  std::vector<int> done;  // the writer's thread only, read after Close
  std::atomic<int> droppableRun{0};
  channel.Post([&] {
    writing = true;
    // A reader that does not read, until the posting is over: a poster that waited for it would
    // never get there.
    release.Wait(600000);
  });
  while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 5000; ++i) {
    channel.PostDroppable([&] { ++droppableRun; });
    if (i % 500 == 0) channel.Post([&done, i] { done.push_back(i); });
  }
  release.Set();
  channel.Close();
  EXPECT_EQ(done, (std::vector<int>{0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500}));
  EXPECT_LE(droppableRun.load(), 100);
  EXPECT_EQ(droppableRun.load() + static_cast<int>(channel.Dropped()), 5000);
}

TEST(OutputChannel, DrainWaitsForWhatWasPostedAndAClosedChannelWritesOnTheCaller) {
  OutputChannel channel;
  std::atomic<int> count{0};
  for (int i = 0; i < 50; ++i) channel.Post([&] { ++count; });
  channel.Drain();
  EXPECT_EQ(count.load(), 50);
  channel.Close();
  channel.Post([&] { ++count; });
  EXPECT_EQ(count.load(), 51);
}

// A record posted while the writer sleeps for want of work, and one posted while the writer is
// busy with earlier work, are each written without any later post to carry them. The writer's
// look for droppable work is made endless here: what must be done cannot have waited for it.
TEST(OutputChannel, WorkThatMustBeDoneIsWrittenWithoutALaterPostWhetherTheWriterSleptOrWasAtWork) {
  constexpr DWORD kEndless = 0xFFFFFFFF;
  constexpr DWORD kGiveUpMs = 30000;  // a fault leaves the record unwritten for ever
  {
    platform::Event written;  // outlives the channel, whose writer may still be setting it
    OutputChannel channel(1024, kEndless);
    channel.Post([&] { written.Set(); });
    EXPECT_TRUE(written.Wait(kGiveUpMs)) << "a record posted to a sleeping writer was not written";
  }
  {
    platform::Event busy, release, written;
    OutputChannel channel(1024, kEndless);
    channel.Post([&] {
      busy.Set();
      release.Wait(kGiveUpMs);
    });
    ASSERT_TRUE(busy.Wait(kGiveUpMs));
    channel.PostDroppable([] {});
    channel.Post([&] { written.Set(); });
    release.Set();
    EXPECT_TRUE(written.Wait(kGiveUpMs)) << "a record posted while the writer was at work waited for a later post";
  }
}
