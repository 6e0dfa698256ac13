// What the receiver tells its observer: every accepted frame, every refusal with the bytes that
// were thrown away, the noise it skipped; and the trace's lines for them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "link/comm_thread.h"
#include "link/frame.h"
#include "link/frame_trace.h"

namespace {

using Bytes = std::vector<BYTE>;

struct Event {
  std::string kind;  // in, out, refused:<why>, noise
  Bytes bytes;
  bool operator==(const Event&) const = default;
};

class Recorder : public FrameObserver {
 public:
  void FrameIn(const BYTE* frame) override {
    events.push_back({"in", Bytes(frame, frame + 5 + GetBE16(frame + 2))});
  }
  void FrameOut(const BYTE* frame) override {
    events.push_back({"out", Bytes(frame, frame + 4 + GetBE16(frame + 2))});
  }
  void Refused(FrameRefusal why, const BYTE* raw, size_t count) override {
    events.push_back({std::string("refused:") + FrameRefusalName(why), Bytes(raw, raw + count)});
  }
  void Noise(const BYTE* raw, size_t count) override { events.push_back({"noise", Bytes(raw, raw + count)}); }
  std::vector<Event> events;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kSync = {0x48, 0x72, 0x56, 0x6C, 0x0D};
// tag 7, cmd 4, len 6: a read of 0x0800 bytes at 0x1000; sum 0x29.
const Bytes kReadBody = {0x07, 0x04, 0x00, 0x06, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00, 0x29};

}  // namespace

TEST(FrameObserver, ReceiverReportsWhatItTookAndWhatItRefused) {
  Bytes badSum = kReadBody;
  badSum.back() = 0x2A;
  Bytes tooLong = {0x01, 0x04, 0xFF, 0xFF};
  struct Case {
    const char* name;
    Bytes wire;
    int result;
    std::vector<Event> events;
  } cases[] = {
      {"a right frame", Cat({kSync, kReadBody}), FRAME_OK, {{"in", kReadBody}}},
      {"noise first", Cat({{0x00, 0xFF, 0x13}, kSync, kReadBody}), FRAME_OK,
       {{"noise", {0x00, 0xFF, 0x13}}, {"in", kReadBody}}},
      {"bad sum", Cat({kSync, badSum}), FRAME_BAD_SUM, {{"refused:bad-sum", Cat({kSync, badSum})}}},
      {"broken sync", {0x48, 0x72, 0x48}, FRAME_TIMEOUT, {{"refused:broken-sync", {0x48, 0x72, 0x48}}}},
      {"cut short", Cat({kSync, {0x07, 0x04, 0x00}}), FRAME_TIMEOUT,
       {{"refused:deadline", Cat({kSync, {0x07, 0x04, 0x00}})}}},
      {"sync only", {0x48, 0x72, 0x56}, FRAME_TIMEOUT, {{"refused:deadline", {0x48, 0x72, 0x56}}}},
      {"too long", Cat({kSync, tooLong}), FRAME_TIMEOUT, {{"refused:too-long", Cat({kSync, tooLong})}}},
      // Quiet is not a refusal: the box may just not have spoken yet.
      {"nothing", {}, FRAME_TIMEOUT, {}},
      {"noise only", {0x01, 0x02}, FRAME_TIMEOUT, {{"noise", {0x01, 0x02}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCommThread comm;
    Recorder recorder;
    comm.SetFrameObserver(&recorder);
    for (BYTE b : c.wire) ASSERT_TRUE(comm.m_QueueRead.PutByte(b));
    BYTE frame[kFrameBufferSize];
    EXPECT_EQ(ReceiveFrame(frame, &comm), c.result);
    EXPECT_EQ(recorder.events, c.events);
  }
}

TEST(FrameObserver, ProcessObserverStandsInForAConnectionWithoutOne) {
  Recorder process, own;
  SetProcessFrameObserver(&process);
  CCommThread comm;
  for (BYTE b : Cat({kSync, kReadBody})) comm.m_QueueRead.PutByte(b);
  BYTE frame[kFrameBufferSize];
  EXPECT_EQ(ReceiveFrame(frame, &comm), FRAME_OK);
  comm.SetFrameObserver(&own);
  for (BYTE b : Cat({kSync, kReadBody})) comm.m_QueueRead.PutByte(b);
  EXPECT_EQ(ReceiveFrame(frame, &comm), FRAME_OK);
  SetProcessFrameObserver(nullptr);
  EXPECT_EQ(process.events.size(), 1u);
  EXPECT_EQ(own.events.size(), 1u);
}

TEST(FrameTrace, LinesDecodeFramesAndShowRefusedBytes) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  FrameTrace trace;
  trace.Attach(out);
  trace.FrameIn(kReadBody.data());
  const Bytes reply = {0x07, 0x05, 0x00, 0x02, 0xAA, 0xBB};
  trace.FrameOut(reply.data());
  Bytes bad = Cat({kSync, kReadBody});
  bad.back() = 0x2A;
  trace.Refused(FrameRefusal::BadSum, bad.data(), bad.size());
  const Bytes noise(100, 0x5A);
  trace.Noise(noise.data(), noise.size());

  std::rewind(out);
  std::vector<std::string> lines;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, out)) {
    std::string line = buffer;
    line.pop_back();
    // The time column differs from run to run.
    if (line[0] != '#') line = line.substr(line.find_first_not_of(' ', line.find(' ', line.find_first_not_of(' '))));
    lines.push_back(line);
  }
  std::fclose(out);
  std::string many;
  for (size_t i = 0; i < FrameTrace::kMaxRawBytes; ++i) many += " 5a";
  const std::vector<std::string> expected = {
      lines.empty() ? "" : lines[0],
      "in  tag=07 cmd=4 READ len=6 offset=4096 length=2048",
      "out tag=07 cmd=5 READ_REPLY len=2",
      "in  refused bad-sum 16 bytes (sum=2a, should be 29): 48 72 56 6c 0d 07 04 00 06 08 00 00 00 10 00 2a",
      "in  noise 100 bytes:" + many + " ...",
  };
  EXPECT_EQ(lines, expected);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0][0], '#');
}

// Norq.exe's way in: NORQ_TRACE names the file, and every connection without an observer of its
// own is traced there.
TEST(FrameTrace, EnvironmentVariableTracesEveryConnection) {
  unsetenv("NORQ_TRACE");
  EXPECT_EQ(StartTraceFromEnvironment(), nullptr);
  EXPECT_EQ(ProcessFrameObserver(), nullptr);

  char path[] = "/tmp/norq-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("NORQ_TRACE", path, 1);
  FrameTrace* trace = StartTraceFromEnvironment();
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(ProcessFrameObserver(), trace);
  CCommThread comm;
  for (BYTE b : Cat({kSync, kReadBody})) comm.m_QueueRead.PutByte(b);
  BYTE frame[kFrameBufferSize];
  EXPECT_EQ(ReceiveFrame(frame, &comm), FRAME_OK);
  SetProcessFrameObserver(nullptr);
  unsetenv("NORQ_TRACE");

  std::FILE* in = std::fopen(path, "r");
  ASSERT_NE(in, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
  EXPECT_EQ(line[0], '#');
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
  EXPECT_NE(std::string(line).find("in  tag=07 cmd=4 READ len=6 offset=4096 length=2048"), std::string::npos) << line;
  std::fclose(in);
  std::remove(path);
}
