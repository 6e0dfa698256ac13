// The honest end of a transfer: what was served, which image it was, and whether the box asked
// for all of it. A box that says it is done without having read the whole image was most likely
// given the wrong image; the status line cannot tell that, this can.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "download/transfer_core.h"
#include "platform/sync.h"

// Bytes [begin, end) of the image.
struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The facts of one transfer's end, plain, for every front end and for the production line's log.
struct EndReport {
  bool bCompleted = false;          // the box said it is done
  uint64_t nImageSize = 0;
  uint64_t nBytesServed = 0;        // payload bytes sent, a piece asked twice counted twice
  uint64_t nBytesCovered = 0;       // distinct image bytes the box was sent
  std::string strSha256;            // of the image file; empty when it could not be read
  std::vector<ByteRange> missing;   // image bytes never served, in order
  bool bDoneBeforeHello = false;    // the box said done before it ever said hello
  bool bDoneBeforeRequest = false;  // the box said done before it asked for anything
  uint32_t nRequests = 0;           // read requests received
  uint32_t nRefused = 0;            // frames the receiver refused (bad sum, broken sync, ...)
};

// A finish that leaves doubt: done, but not every byte served or not even a first request.
bool IsShortFinish(const EndReport& report);

// The words to show at the end, each line without the program's name: the summary (bytes,
// SHA-256), and the warnings (a doubt about what the box got), each line of them beginning with
// "warning:" for the reader's sake; a front end tells them apart by where they are, not by that.
struct EndReportWords {
  std::string summary;
  std::vector<std::string> warnings;
};
EndReportWords DescribeEndReport(const EndReport& report);

// Follows one transfer through its core's own events and records what the box asked for and was
// sent. A piece counts as served only once its reply went out whole, as the core counts it: the
// record and the core cannot disagree about what a box got.
class TransferRecord final : public TransferObserver {
 public:
  void Reset();
  // The facts so far, against an image of imageSize bytes (the SHA-256 is the caller's).
  EndReport Report(uint64_t imageSize) const;

  void OnBoxSpoke(bool hello) override;
  void OnPieceServed(const ServedPiece& piece) override;
  void OnFrameRefused(FrameRefusal why) override;
  void OnTransferEnded(const TransferResult& result) override;

 private:
  void AddServed(uint64_t begin, uint64_t end);

  mutable platform::Mutex m_lock;
  std::map<uint64_t, uint64_t> m_served;  // begin -> end, disjoint and not touching
  uint64_t m_nBytesServed = 0;
  bool m_bHello = false;
  bool m_bDone = false;
  bool m_bDoneBeforeHello = false;
  bool m_bDoneBeforeRequest = false;
  uint32_t m_nRequests = 0;
  uint32_t m_nRefused = 0;
};
