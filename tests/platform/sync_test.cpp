// The wake-up event every waiting thread of the program sleeps on: an auto-reset event whose Set
// is never lost and is used up by exactly one Wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync.h"

TEST(Event, ASetIsKeptForOneWaitAndUsedUpByIt) {
  struct Case {
    const char* name;
    int sets;         // before the waits
    bool expected[2];  // what two waits of 20 ms then return
  } cases[] = {
      {"none: both time out", 0, {false, false}},
      {"one: the first wait takes it", 1, {true, false}},
      {"two do not add up", 2, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Event event;
    for (int i = 0; i < c.sets; ++i) event.Set();
    EXPECT_EQ(event.Wait(20), c.expected[0]);
    EXPECT_EQ(event.Wait(20), c.expected[1]);
  }
}

TEST(Event, ATimedOutWaitLeavesTheNextSetForTheNextWait) {
  platform::Event event;
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(10));
  event.Set();
  EXPECT_TRUE(event.Wait(10));
}

// A ping-pong of many rounds between two threads: every Set wakes its sleeper, none is lost
// (a lost one would leave a side waiting the full minute), and what was written before a Set is
// seen after the Wait it ends.
TEST(Event, HandsOffBetweenThreadsWithoutLosingAWakeUp) {
  constexpr int kRounds = 20000;
  platform::Event ping, pong;
  int shared = 0;  // written by one side at a time, handed over by the events
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(ping.Wait(60000));
      ++shared;
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ++shared;
    ping.Set();
    ASSERT_TRUE(pong.Wait(60000));
  }
  other.join();
  EXPECT_EQ(shared, 2 * kRounds);
}

// Several sleepers on one event: each Set releases one of them, and all are released in the end.
TEST(Event, EachSetReleasesOneOfSeveralSleepers) {
  constexpr int kSleepers = 4;
  platform::Event event;
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i)
    sleepers.emplace_back([&] {
      if (event.Wait(60000)) ++woken;
    });
  for (int i = 0; i < kSleepers; ++i) {
    event.Set();
    // The next Set only once this one has been taken: Sets do not add up.
    while (woken.load() < i + 1) std::this_thread::yield();
  }
  for (std::thread& t : sleepers) t.join();
  EXPECT_EQ(woken.load(), kSleepers);
}
