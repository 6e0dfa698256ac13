// The end report: which bytes the box was really sent, what it never asked for, a box done too
// early, and the image's SHA-256.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/end_report.h"

namespace {

// The core's events, as it tells them: a hello; a request, and its piece once the reply went out
// whole; the end.
void Hello(TransferRecord& record) { record.OnBoxSpoke(true); }
void Ask(TransferRecord& record) { record.OnBoxSpoke(false); }
void Serve(TransferRecord& record, uint64_t offset, uint32_t length) {
  record.OnBoxSpoke(false);
  record.OnPieceServed(ServedPiece{offset, length, 0, 0});
}
void End(TransferRecord& record, TransferEnd end = TransferEnd::Completed) {
  TransferResult result;
  result.end = end;
  record.OnTransferEnded(result);
}

}  // namespace

TEST(EndReport, PiecesInAnyOrderCoverTheImage) {
  TransferRecord record;
  Hello(record);
  // Out of order, overlapping, touching, and one asked twice.
  Serve(record, 3000, 1000);
  Serve(record, 0, 1500);
  Serve(record, 1000, 1000);
  Serve(record, 2000, 1000);
  Serve(record, 0, 1500);
  End(record);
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
  Hello(record);
  Serve(record, 100, 100);
  // Asked, but its reply never went out whole (the host stopped, the port closed).
  Ask(record);
  Serve(record, 900, 100);
  End(record);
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
  Serve(unfinished, 0, 10);
  End(unfinished, TransferEnd::Silent);
  EXPECT_FALSE(IsShortFinish(unfinished.Report(1000)));
  EXPECT_TRUE(DescribeEndReport(unfinished.Report(1000)).warnings.empty());
}

TEST(EndReport, DoneTooEarlyIsAlwaysTold) {
  using Event = void (*)(TransferRecord&);
  const Event hello = [](TransferRecord& r) { Hello(r); };
  const Event ask = [](TransferRecord& r) { Ask(r); };
  const Event done = [](TransferRecord& r) { End(r); };
  struct Case {
    const char* name;
    std::vector<Event> in;
    uint64_t size;
    bool beforeHello, beforeRequest, shortFinish;
    const char* warning;  // nullptr: no warning line
  } cases[] = {
      {"done first", {done}, 100, true, true, true, "warning: the box said it was done before it said hello"},
      {"hello, done", {hello, done}, 100, false, true, true,
       "warning: the box said it was done before it asked for any byte"},
      {"hello, done, empty image", {hello, done}, 0, false, true, false, nullptr},
      {"hello, a request, done, empty image", {hello, ask, done}, 0, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRecord record;
    for (const Event& e : c.in) e(record);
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
  End(record);
  record.Reset();
  EXPECT_FALSE(record.Report(10).bCompleted);
}
