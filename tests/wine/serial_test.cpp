// The Windows serial back-end under Wine, on COM5 mapped onto a real pseudo-terminal that the
// test holds: what the program writes arrives unchanged, what the test sends is received
// through the watcher's wait without spinning, and Interrupt ends a pending wait.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "wine_harness.h"

namespace winetest {
namespace {

using ::testing::HasSubstr;

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::string Fnv1aHex(const std::vector<uint8_t>& bytes) {
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash));
  return text;
}

using SerialUnderWine = WineTest;

TEST_F(SerialUnderWine, TalksBothWaysAt115200AndAnInterruptEndsTheWait) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok()) << pty.Error();
  std::string error;
  ASSERT_TRUE(wine().PointCom5At(pty.SlavePath(), &error)) << error;

  // More than the driver's 4096-byte queue, every byte value, flow-control and line-editing
  // characters included: all of it must pass unchanged.
  std::vector<uint8_t> toProgram(5000);
  for (size_t i = 0; i < toProgram.size(); ++i) toProgram[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
  auto program = wine().Start(Wine::TestProgram("serialcheck.exe"), {"talk", "COM5", "300", "5000"});

  std::vector<uint8_t> expected(300);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i & 0xFF);
  std::vector<uint8_t> got = pty.Read(expected.size(), Ms(60000));
  ASSERT_EQ(got, expected) << program->Wait(Ms(0)).Describe();

  termios line{};
  ASSERT_TRUE(pty.LineSettings(&line));
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B115200));
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & PARENB, 0u);
  EXPECT_EQ(line.c_cflag & CSTOPB, 0u);

  ASSERT_TRUE(program->WaitForOutput("watching", Ms(30000))) << program->Wait(Ms(0)).Describe();
  // An idle spell before anything arrives: a wait that returned without an event here would
  // show up as empty wake-ups in the program's count.
  std::this_thread::sleep_for(Ms(500));
  ASSERT_TRUE(pty.WriteAll({toProgram.begin(), toProgram.begin() + 1}, Ms(30000)));
  ASSERT_TRUE(pty.WriteAll({toProgram.begin() + 1, toProgram.end()}, Ms(60000))) << program->Out();

  RunResult end = program->Wait(Ms(60000));
  std::string out = WithoutCarriageReturns(end.out);
  EXPECT_EQ(end.exitCode, 0) << end.Describe();
  EXPECT_THAT(out, HasSubstr("open: ok\nline: ok\nwrote: 300\nwatching\n"));
  EXPECT_THAT(out, HasSubstr("received: 5000 digest: " + Fnv1aHex(toProgram) + "\n"));
  EXPECT_THAT(out, HasSubstr("empty-wakes: 0\n"));
  EXPECT_THAT(out, HasSubstr("interrupting\ninterrupted wait: false\nlater wait: false\nclosed\n"));
}

// A close meets the watcher between its look for an Interrupt and the start of its wait at the
// end of nearly every transfer (the box's last frame has just been drained). The Interrupt's
// mask change then came before there was a wait to end; that wait must end all the same, or the
// close waits for the watcher for ever.
TEST_F(SerialUnderWine, AnInterruptJustBeforeTheWaitBeginsStillEndsIt) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok()) << pty.Error();
  std::string error;
  ASSERT_TRUE(wine().PointCom5At(pty.SlavePath(), &error)) << error;
  RunResult r = wine().Run(Wine::TestProgram("serialcheck.exe"), {"late-interrupt", "COM5"}, Ms(60000));
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(WithoutCarriageReturns(r.out), "late interrupt: wait ended, false\n") << r.Describe();
}

// Drivers of healthy adapters fail a read or a wait now and then with ERROR_ACCESS_DENIED or
// ERROR_GEN_FAILURE (a line error, a glitch on the bus). Only a handle that no longer answers is
// a port that went away; otherwise the byte that came is still read.
TEST_F(SerialUnderWine, AFailedReadOrWaitEndsThePortOnlyWhenItsHandleNoLongerAnswers) {
  struct Case {
    const char* call;
    const char* error;
    const char* handle;
    const char* result;
  } cases[] = {
      {"read", "access-denied", "answers", "gone: false received: 1"},
      {"read", "gen-failure", "answers", "gone: false received: 1"},
      {"wait", "access-denied", "answers", "gone: false received: 1"},
      {"wait", "gen-failure", "answers", "gone: false received: 1"},
      {"read", "gen-failure", "lost", "gone: true received: 0"},
      {"wait", "access-denied", "lost", "gone: true received: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.error + " " + c.handle);
    PtyPair pty;
    ASSERT_TRUE(pty.Ok()) << pty.Error();
    std::string error;
    ASSERT_TRUE(wine().PointCom5At(pty.SlavePath(), &error)) << error;
    auto program = wine().Start(Wine::TestProgram("serialcheck.exe"), {"fail", "COM5", c.call, c.error, c.handle});
    ASSERT_TRUE(program->WaitForOutput("ready", Ms(30000))) << program->Wait(Ms(0)).Describe();
    ASSERT_TRUE(pty.WriteAll({0x48}, Ms(10000)));
    RunResult end = program->Wait(Ms(60000));
    EXPECT_EQ(end.exitCode, 0) << end.Describe();
    EXPECT_THAT(WithoutCarriageReturns(end.out), HasSubstr(std::string(c.result) + "\n")) << end.Describe();
  }
}

TEST_F(SerialUnderWine, APortWithNoDeviceBehindItIsReported) {
  // Wine opens a port that the prefix maps even when nothing is behind the mapping; the
  // failure then shows when the line is configured. An unmapped port is not found at all.
  std::string error;
  ASSERT_TRUE(wine().PointComAt(6, "/nonexistent/tty-of-no-box", &error)) << error;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {{"open", "COM9"}, 0, "open: not-found\n"},
      {{"talk", "COM6", "1", "0"}, 1, "open: ok\nline: refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = wine().Run(Wine::TestProgram("serialcheck.exe"), c.args, Ms(60000));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Describe();
    EXPECT_EQ(WithoutCarriageReturns(r.out), c.output) << r.Describe();
  }
}

}  // namespace
}  // namespace winetest
