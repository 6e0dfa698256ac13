/*
 * TransferRecord gathers one transfer's events under one mutex: hello, read-request and
 * refused-frame counts, bytes served, and whether the completion came before a hello or any
 * request. Each served piece is merged into a map of disjoint, non-touching ranges. Report walks
 * that map against the image size to find the distinct bytes covered and the gaps never served.
 * DescribeEndReport turns a report into a summary and warnings, and IsShortFinish tells whether a
 * completion leaves doubt. Reset clears every field, so it belongs between transfers.
 */
#include "download/end_report.h"

#include <cstdio>


namespace {

// At most this many missing ranges are listed; the rest are counted in one line.
constexpr size_t kRangesShown = 8;

// Every number is passed as unsigned long long, so each %llu matches its argument; unused ones are
// ignored, and text past 199 characters is cut off.
std::string Format(const char* format, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

}  // namespace

// An empty image has nothing to ask for: a box that says done without a request has it all.
bool IsShortFinish(const EndReport& report) {
  return report.bCompleted && (!report.missing.empty() || report.bDoneBeforeHello ||
                               (report.bDoneBeforeRequest && report.nImageSize > 0));
}

EndReportWords DescribeEndReport(const EndReport& report) {
  EndReportWords words;
  std::string& summary = words.summary;
  summary = Format("served %llu bytes of a %llu-byte image", report.nBytesServed, report.nImageSize);
  summary += report.strSha256.empty() ? "; its SHA-256 could not be read" : "; image SHA-256 " + report.strSha256;
  // A transfer that did not complete gets the summary only, never a warning.
  if (!report.bCompleted) return words;
  if (report.bDoneBeforeHello)
    words.warnings.push_back("warning: the box said it was done before it said hello: it may have loaded nothing");
  else if (report.bDoneBeforeRequest && report.nImageSize > 0)
    words.warnings.push_back("warning: the box said it was done before it asked for any byte: it may have loaded nothing");
  if (!report.missing.empty() && report.nImageSize > 0) {
    // Report clips coverage at the image size, so this cannot wrap. Example: 1000 bytes with
    // [0,600) and [800,1000) served gives 800 covered and 200 missing.
    const uint64_t missingBytes = report.nImageSize - report.nBytesCovered;
    words.warnings.push_back(Format("warning: the box finished without asking for %llu of the image's %llu bytes: "
                           "is this the right image for this box? Never asked for:",
                           missingBytes, report.nImageSize));
    for (size_t i = 0; i < report.missing.size() && i < kRangesShown; ++i) {
      const ByteRange& r = report.missing[i];
      // Ranges are half-open, so the last byte is end - 1: [600,800) shows as "offset 600 to 799
      // (200 bytes)".
      words.warnings.push_back(Format("warning:   offset %llu to %llu (%llu bytes)", r.begin, r.end - 1, r.end - r.begin));
    }
    if (report.missing.size() > kRangesShown)
      words.warnings.push_back(Format("warning:   and %llu more ranges", report.missing.size() - kRangesShown));
  }
  return words;
}

void TransferRecord::Reset() {
  platform::MutexLock lock(m_lock);
  m_served.clear();
  m_nBytesServed = 0;
  m_bHello = m_bDone = m_bDoneBeforeHello = m_bDoneBeforeRequest = false;
  m_nRequests = m_nRefused = 0;
}

void TransferRecord::OnBoxSpoke(bool hello) {
  platform::MutexLock lock(m_lock);
  if (hello)
    m_bHello = true;
  else
    ++m_nRequests;
}

void TransferRecord::OnPieceServed(const ServedPiece& piece) {
  platform::MutexLock lock(m_lock);
  m_nBytesServed += piece.length;
  // An empty piece adds to no range, so no empty range ever enters the map.
  if (piece.length > 0) AddServed(piece.offset, piece.offset + piece.length);
}

void TransferRecord::OnFrameRefused(FrameRefusal) {
  platform::MutexLock lock(m_lock);
  ++m_nRefused;
}

void TransferRecord::OnTransferEnded(const TransferResult& result) {
  platform::MutexLock lock(m_lock);
  if (result.end != TransferEnd::Completed) return;
  m_bDone = true;
  // The flags keep the counts as they were at the completion.
  m_bDoneBeforeHello = !m_bHello;
  m_bDoneBeforeRequest = m_nRequests == 0;
}

void TransferRecord::AddServed(uint64_t begin, uint64_t end) {
  // Merge with every range that overlaps or touches [begin, end).
  auto it = m_served.upper_bound(begin);
  if (it != m_served.begin()) {
    auto before = std::prev(it);
    // A box reads on from where its last piece ended: the range before grows in place, without
    // a node freed and another allocated for every piece served.
    if (before->second >= begin && (it == m_served.end() || it->first > end)) {
      if (end > before->second) before->second = end;
      return;
    }
    if (before->second >= begin) {
      begin = before->first;
      if (before->second > end) end = before->second;
      it = m_served.erase(before);
    }
  }
  // The <= also swallows a range that merely touches the end, keeping ranges from touching.
  while (it != m_served.end() && it->first <= end) {
    if (it->second > end) end = it->second;
    it = m_served.erase(it);
  }
  m_served.emplace(begin, end);
}

EndReport TransferRecord::Report(uint64_t imageSize) const {
  platform::MutexLock lock(m_lock);
  EndReport report;
  report.bCompleted = m_bDone;
  report.nImageSize = imageSize;
  report.nBytesServed = m_nBytesServed;
  report.bDoneBeforeHello = m_bDoneBeforeHello;
  report.bDoneBeforeRequest = m_bDoneBeforeRequest;
  report.nRequests = m_nRequests;
  report.nRefused = m_nRefused;
  uint64_t at = 0;
  for (const auto& [begin, end] : m_served) {
    // The map is ordered, so no later range can start inside the image either.
    if (begin >= imageSize) break;
    if (begin > at) report.missing.push_back({at, begin});
    const uint64_t stop = end < imageSize ? end : imageSize;
    report.nBytesCovered += stop - begin;
    at = stop;
  }
  // The tail gap. An empty map makes the whole image missing; an empty image misses nothing.
  if (at < imageSize) report.missing.push_back({at, imageSize});
  return report;
}
