// What the receiver tells its observer: every accepted frame, every refusal with the bytes that
// were thrown away, the noise it skipped; and the trace's lines for them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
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

std::vector<std::string> TraceLines(std::FILE* out) {
  std::rewind(out);
  std::vector<std::string> lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) lines.push_back(buffer);
  return lines;
}

// A box that sends nothing but garbage (a wrong rate, hum on the line): its first piece is shown
// as it came, the rest of the run summed up in one line once a frame comes, however long it was.
TEST(FrameTrace, ARunOfGarbageIsOneLineWithItsLengthAndFirstBytes) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  FrameTrace trace;
  trace.Attach(out);
  const Bytes sync = {0x48, 0x13};
  const Bytes noise = {0x01, 0x02, 0x03};
  for (int i = 0; i < 20000; ++i) {
    trace.Refused(FrameRefusal::BrokenSync, sync.data(), sync.size());
    trace.Noise(noise.data(), noise.size());
  }
  trace.FrameIn(kReadBody.data());
  std::vector<std::string> lines = TraceLines(out);
  std::fclose(out);
  // Heading, first piece, the sum (or one per second on a slow machine), the frame.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_LT(lines.size(), 64u);
  EXPECT_NE(lines[1].find("in  refused broken-sync 2 bytes: 48 13"), std::string::npos) << lines[1];
  EXPECT_NE(lines.back().find("READ"), std::string::npos) << lines.back();
  uint64_t pieces = 0, bytes = 0, syncs = 0;
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    unsigned long long p = 0, b = 0, s = 0;
    const size_t at = lines[i].find("noise went on: ");
    ASSERT_NE(at, std::string::npos) << lines[i];
    ASSERT_EQ(std::sscanf(lines[i].c_str() + at, "noise went on: %llu more bytes in %llu pieces (%llu broken syncs)", &b,
                          &p, &s),
              3)
        << lines[i];
    pieces += p, bytes += b, syncs += s;
  }
  EXPECT_EQ(pieces, 2u * 20000 - 1);
  EXPECT_EQ(bytes, 20000u * 5 - 2);
  EXPECT_EQ(syncs, 20000u - 1);
}

// Lines that are each worth keeping (refused frames with their bytes) but come without end: the
// trace stays within its budget, and says how many lines it left out, so that none is lost in
// silence.
TEST(FrameTrace, ATraceKeepsItsBudgetAndCountsWhatItLeftOut) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  FrameTrace trace;
  trace.Attach(out, "/dev/ttyUSB0");
  Bytes bad = Cat({kSync, kReadBody});
  bad.back() = 0x2A;
  const int kFrames = 40000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) trace.Refused(FrameRefusal::BadSum, bad.data(), bad.size());
  trace.FrameIn(kReadBody.data());  // after the budget is spent: written, or counted
  trace.Flush();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::vector<std::string> lines = TraceLines(out);
  std::fclose(out);
  size_t written = 0, refused = 0;
  unsigned long long leftOut = 0;
  for (const std::string& line : lines) {
    written += line.size();
    if (line.find("refused bad-sum") != std::string::npos) ++refused;
    const size_t at = line.find("left out ");
    if (at != std::string::npos) {
      unsigned long long n = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + at, "left out %llu lines", &n), 1) << line;
      leftOut += n;
      EXPECT_EQ(line.rfind("/dev/ttyUSB0 ", 0), 0u) << line;
    }
  }
  std::printf("%d refused frames in %.2f s: %zu bytes of trace, %zu lines written, %llu left out\n", kFrames, seconds,
              written, refused, leftOut);
  const double allowed = static_cast<double>(FrameTrace::kBudgetBurst) +
                         static_cast<double>(FrameTrace::kBudgetBytesPerSecond) * (seconds + 1) + 200.0 * (seconds + 2);
  EXPECT_LE(static_cast<double>(written), allowed);
  EXPECT_LT(refused, static_cast<size_t>(kFrames));
  // Every line is either in the trace or counted as left out (the frame's line among them).
  size_t frames = 0;
  for (const std::string& line : lines) frames += line.find(" READ ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(refused + frames + leftOut, static_cast<size_t>(kFrames) + 1)
      << "written " << refused << " and " << frames << ", left out " << leftOut;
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
