#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "link/comm_thread.h"
#include "link/frame.h"
#include "platform/serial.h"

namespace {

using Bytes = std::vector<BYTE>;

// A serial port that records each write: the byte sink the frame writer is checked against.
class RecordingPort : public platform::SerialPort {
 public:
  explicit RecordingPort(std::vector<Bytes>* writes) : m_writes(writes) {}
  void Prepare() override {}
  void SetTimeouts(DWORD) override {}
  bool SetLine(DWORD) override { return true; }
  bool ArmWatch() override { return true; }
  bool WaitInput() override {
    m_woken.Wait(10000);
    return false;
  }
  void Interrupt() override { m_woken.Set(); }
  void Purge() override {}
  DWORD Read(BYTE*, DWORD) override { return 0; }
  int Write(const BYTE* data, DWORD count) override {
    m_writes->emplace_back(data, data + count);
    return static_cast<int>(count);
  }

 private:
  std::vector<Bytes>* m_writes;
  platform::Event m_woken;
};

class RecordingSystem : public platform::SerialSystem {
 public:
  std::unique_ptr<platform::SerialPort> Open(const std::string&, platform::OpenError*) override {
    return std::make_unique<RecordingPort>(&writes);
  }
  std::vector<Bytes> writes;
};

void Fill(CCommThread& comm, const Bytes& bytes) {
  for (BYTE b : bytes) ASSERT_TRUE(comm.m_QueueRead.PutByte(b));
}

const Bytes kFrame = {0x48, 0x72, 0x56, 0x6C, 0x0D, 0x07, 0x05, 0x00, 0x03, 0x10, 0x20, 0x30, 0x6F};

}  // namespace

TEST(BigEndian, Fields) {
  const BYTE a[] = {0x12, 0x34};
  EXPECT_EQ(GetBE16(a), 0x1234);
  BYTE out[2];
  PutBE16(out, 0xABCD);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xCD);
  const BYTE b[] = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(GetBE32(b), 0x01020304u);
  const BYTE c[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(GetBE32(c), 4294967295u);
}

TEST(SendFrame, WritesSyncBodyAndSumInThreeWrites) {
  RecordingSystem system;
  CCommThread comm(system);
  SSerInfo port{"/dev/fake", "fake", "fake", FALSE, ""};
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  const BYTE frame[] = {0x07, 0x05, 0x00, 0x03, 0x10, 0x20, 0x30};
  comm.SendFrame(frame);
  const BYTE empty[] = {0xF0, 0x20, 0x00, 0x00};  // sum wraps: 0xF0 + 0x20 = 0x110
  comm.SendFrame(empty);
  comm.ClosePort();
  ASSERT_EQ(system.writes.size(), 6u);
  EXPECT_EQ(system.writes[0], Bytes(kFrame.begin(), kFrame.begin() + 5));
  EXPECT_EQ(system.writes[1], Bytes(kFrame.begin() + 5, kFrame.begin() + 12));
  EXPECT_EQ(system.writes[2], Bytes{0x6F});
  EXPECT_EQ(system.writes[4].size(), 4u);
  EXPECT_EQ(system.writes[5], Bytes{0x10});
}

// Long replies are summed eight bytes at a time: every length around a word's and a lane's
// edge, with the largest bytes (which fill the lanes soonest) and with varied ones, gets the
// byte-by-byte sum modulo 256, on the wire and from FrameSum alike.
TEST(SendFrame, TheSumOfALongFrameIsItsBytesModulo256) {
  RecordingSystem system;
  CCommThread comm(system);
  SSerInfo port{"/dev/fake", "fake", "fake", FALSE, ""};
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  std::vector<BYTE> frame(4 + 65535);
  for (WORD len : {0, 1, 3, 4, 5, 11, 12, 13, 1019, 1020, 1021, 1028, 2044, 2048, 65531, 65535}) {
    for (int fill = 0; fill < 2; ++fill) {
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = fill == 0 ? 0xFF : static_cast<BYTE>(i * 131 + len);
      PutBE16(frame.data() + 2, len);
      BYTE expected = 0;
      for (size_t i = 0; i < 4u + len; ++i) expected = static_cast<BYTE>(expected + frame[i]);
      system.writes.clear();
      comm.SendFrame(frame.data());
      ASSERT_EQ(system.writes.size(), 3u);
      EXPECT_EQ(system.writes[2], Bytes{expected}) << len << (fill == 0 ? " of 0xFF" : " varied");
      EXPECT_EQ(FrameSum(frame.data()), expected) << len << (fill == 0 ? " of 0xFF" : " varied");
    }
  }
  comm.ClosePort();
}

TEST(ReceiveFrame, TakesExactlyOneFrameAndChecksTheSum) {
  CCommThread comm;
  Bytes two = kFrame;
  two.insert(two.end(), kFrame.begin(), kFrame.end());
  two.push_back(0x99);  // the start of whatever comes next stays queued
  Fill(comm, two);
  BYTE buf[kFrameBufferSize];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ReceiveFrame(buf, &comm), FRAME_OK);
    EXPECT_EQ(Bytes(buf, buf + 8), Bytes(kFrame.begin() + 5, kFrame.end()));
  }
  EXPECT_EQ(comm.m_QueueRead.GetSize(), 1);

  Bytes bad = kFrame;
  bad.back() = 0x70;
  comm.m_QueueRead.Clear();
  Fill(comm, bad);
  EXPECT_EQ(ReceiveFrame(buf, &comm), FRAME_BAD_SUM);
}

TEST(ReceiveFrame, SkipsNoiseBeforeTheSync) {
  CCommThread comm;
  Bytes noisy = {0x00, 0x13, 0x72, 0xFF};
  noisy.insert(noisy.end(), kFrame.begin(), kFrame.end());
  Fill(comm, noisy);
  BYTE buf[kFrameBufferSize];
  EXPECT_EQ(ReceiveFrame(buf, &comm), FRAME_OK);
  EXPECT_EQ(buf[1], 0x05);
}

TEST(ReceiveFrame, BrokenSyncLosesThatFrame) {
  CCommThread comm;
  Bytes broken = {0x48, 0x72, 0x48, 0x72, 0x56, 0x6C, 0x0D};
  broken.insert(broken.end(), kFrame.begin() + 5, kFrame.end());
  Fill(comm, broken);
  BYTE buf[kFrameBufferSize];
  EXPECT_EQ(ReceiveFrame(buf, &comm), FRAME_TIMEOUT);
  // Three bytes taken: the breaking 0x48 is consumed, not taken as a new start.
  EXPECT_EQ(comm.m_QueueRead.GetSize(), static_cast<int>(broken.size()) - 3);
  // The rest is noise to the next call, which then waits out its sync deadline.
  EXPECT_EQ(ReceiveFrame(buf, &comm), FRAME_TIMEOUT);
  EXPECT_EQ(comm.m_QueueRead.GetSize(), 0);
}

TEST(ReceiveFrame, DeadlinesEndIncompleteFrames) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    Bytes bytes;
    int minMs;  // the wait that must have been kept at least
  } cases[] = {
      {"empty queue", {}, 500},
      {"only part of the sync", {0x48, 0x72, 0x56}, 500},
      {"body shorter than len", {0x48, 0x72, 0x56, 0x6C, 0x0D, 0x01, 0x04, 0x00, 0x06, 0x00}, 1000},
      // 5 + len cannot fit the 16-bit count: never completes however many bytes follow.
      {"len 0xFFFB", {0x48, 0x72, 0x56, 0x6C, 0x0D, 0x01, 0x04, 0xFF, 0xFB, 0x00, 0x00}, 1000},
  };
  for (const Case& c : cases) {
    CCommThread comm;
    Fill(comm, c.bytes);
    BYTE buf[kFrameBufferSize];
    auto start = Clock::now();
    EXPECT_EQ(ReceiveFrame(buf, &comm), FRAME_TIMEOUT) << c.name;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, c.minMs - 20) << c.name;  // a deadline is a promise to wait, not a speed claim
  }
}

TEST(ReceiveFrame, HugeLenNeverWritesPastItsBuffer) {
  // A len of 0xFFFF with more than 65536 bytes behind it: the count wraps at 16 bits, and the
  // bytes are discarded until the body deadline instead of overwriting the buffer's start.
  CCommThread comm;
  Bytes head = {0x48, 0x72, 0x56, 0x6C, 0x0D, 0x01, 0x04, 0xFF, 0xFF};
  Fill(comm, head);
  std::vector<BYTE> buf(65536 + 16, 0xEE);
  int result = 0;
  platform::Thread feeder;
  struct Ctx {
    CCommThread* comm;
  } ctx{&comm};
  ASSERT_TRUE(feeder.Start(
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        for (int sent = 0; sent < 70000;) {
          if (c->comm->m_QueueRead.PutByte(0x11)) {
            ++sent;
          } else {
            c->comm->SignalReceived();
            platform::SleepMs(1);
          }
        }
      },
      &ctx));
  result = ReceiveFrame(buf.data(), &comm);
  feeder.Join();
  EXPECT_EQ(result, FRAME_TIMEOUT);
  for (size_t i = 65536; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
  EXPECT_EQ(buf[1], 0x04);  // the header was not overwritten by the wrap
}
