// The end report: which bytes the box was really sent, what it never asked for, a box done too
// early, and the image's SHA-256.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/end_report.h"
#include "link/frame.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Hello(BYTE tag) { return {tag, 1, 0, 0, 1}; }
Bytes Done(BYTE tag) { return {tag, 6, 0, 0, 6}; }
Bytes Read(BYTE tag, DWORD offset, WORD length) {
  Bytes f = {tag, 4, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  PutBE16(&f[4], length);
  f[6] = static_cast<BYTE>(offset >> 24);
  f[7] = static_cast<BYTE>(offset >> 16);
  f[8] = static_cast<BYTE>(offset >> 8);
  f[9] = static_cast<BYTE>(offset);
  return f;
}
Bytes Reply(BYTE tag, WORD length) {
  Bytes f(4 + length, 0);
  f[0] = tag;
  f[1] = 5;
  PutBE16(&f[2], length);
  return f;
}

// The box asks, the host answers: both sides as the record sees them.
void Serve(TransferRecord& record, BYTE tag, DWORD offset, WORD length) {
  record.FrameIn(Read(tag, offset, length).data());
  record.FrameOut(Reply(tag, length).data());
}

}  // namespace

TEST(EndReport, PiecesInAnyOrderCoverTheImage) {
  TransferRecord record;
  record.FrameIn(Hello(1).data());
  // Out of order, overlapping, touching, and one asked twice.
  Serve(record, 2, 3000, 1000);
  Serve(record, 3, 0, 1500);
  Serve(record, 4, 1000, 1000);
  Serve(record, 5, 2000, 1000);
  Serve(record, 6, 0, 1500);
  record.FrameIn(Done(7).data());
  const EndReport report = record.Report(4000);
  EXPECT_TRUE(report.bCompleted);
  EXPECT_EQ(report.nBytesServed, 6000u);
  EXPECT_EQ(report.nBytesCovered, 4000u);
  EXPECT_TRUE(report.missing.empty());
  EXPECT_FALSE(IsShortFinish(report));
  EXPECT_EQ(report.nRequests, 5u);
  const EndReportWords words = DescribeEndReport(report);
  EXPECT_TRUE(words.warnings.empty());
  EXPECT_EQ(words.summary, "served 6000 bytes of a 4000-byte image; its SHA-256 could not be read");
}

TEST(EndReport, RangesNeverServedAreNamed) {
  TransferRecord record;
  record.FrameIn(Hello(1).data());
  Serve(record, 2, 100, 100);
  // Asked, but its reply never went out (the host refused or stopped).
  record.FrameIn(Read(3, 300, 100).data());
  // A reply whose tag is not the request's answers nothing.
  record.FrameIn(Read(4, 400, 50).data());
  record.FrameOut(Reply(9, 50).data());
  Serve(record, 5, 900, 100);
  record.FrameIn(Done(6).data());
  EndReport report = record.Report(1000);
  report.strSha256 = std::string(64, 'a');
  EXPECT_EQ(report.missing, (std::vector<ByteRange>{{0, 100}, {200, 900}}));
  EXPECT_EQ(report.nBytesCovered, 200u);
  EXPECT_TRUE(IsShortFinish(report));
  const EndReportWords words = DescribeEndReport(report);
  EXPECT_EQ(words.summary, "served 200 bytes of a 1000-byte image; image SHA-256 " + std::string(64, 'a'));
  const std::vector<std::string> expected = {
      "warning: the box finished without asking for 800 of the image's 1000 bytes: is this the right image for "
      "this box? Never asked for:",
      "warning:   offset 0 to 99 (100 bytes)",
      "warning:   offset 200 to 899 (700 bytes)",
  };
  EXPECT_EQ(words.warnings, expected);
  // Not finished: the failure is told elsewhere; no doubt about coverage is added to it.
  TransferRecord unfinished;
  Serve(unfinished, 1, 0, 10);
  EXPECT_FALSE(IsShortFinish(unfinished.Report(1000)));
  EXPECT_TRUE(DescribeEndReport(unfinished.Report(1000)).warnings.empty());
}

TEST(EndReport, DoneTooEarlyIsAlwaysTold) {
  struct Case {
    const char* name;
    std::vector<Bytes> in;
    uint64_t size;
    bool beforeHello, beforeRequest, shortFinish;
    const char* warning;  // nullptr: no warning line
  } cases[] = {
      {"done first", {Done(1)}, 100, true, true, true, "warning: the box said it was done before it said hello"},
      {"hello, done", {Hello(1), Done(2)}, 100, false, true, true,
       "warning: the box said it was done before it asked for any byte"},
      {"hello, done, empty image", {Hello(1), Done(2)}, 0, false, true, false, nullptr},
      {"a second done changes nothing", {Hello(1), Read(2, 0, 0), Done(3), Done(4)}, 0, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRecord record;
    for (const Bytes& f : c.in) record.FrameIn(f.data());
    const EndReport report = record.Report(c.size);
    EXPECT_EQ(report.bDoneBeforeHello, c.beforeHello);
    EXPECT_EQ(report.bDoneBeforeRequest, c.beforeRequest);
    EXPECT_EQ(IsShortFinish(report), c.shortFinish);
    const EndReportWords words = DescribeEndReport(report);
    EXPECT_FALSE(words.summary.empty());
    if (c.warning) {
      ASSERT_GE(words.warnings.size(), 1u);
      EXPECT_EQ(words.warnings[0].rfind(c.warning, 0), 0u) << words.warnings[0];
    } else {
      EXPECT_TRUE(words.warnings.empty()) << words.warnings.back();
    }
  }
  // Reset makes the record ready for the next box.
  TransferRecord record;
  record.FrameIn(Done(1).data());
  record.Reset();
  EXPECT_FALSE(record.Report(10).bCompleted);
}
