/*
 * Maps each typed transfer end to a fixed reason text, exit code and hint through one table
 * indexed by the end's numeric value. It also maps each failed boot-check verdict to its reason
 * word, text and hint. FactsFor picks a table row and OutcomeWord folds the ends into three record
 * words. BootFailure returns nullptr for verdicts that are not failures, and JudgeBox relies on
 * that to tell a passed or skipped check.
 */
#include "station/box_outcome.h"

#include "station/exit_codes.h"

namespace {

// In the order of TransferEnd.
const EndFacts kFacts[] = {
    {"the transfer did not end", kFailed, nullptr},
    {"the box said it has the whole image", kCompleted, nullptr},
    {"the box asked for bytes past the end of the image", kFailed,
     "is this the right image for this box?"},
    {"the image could not be read at the offset the box asked for", kFailed,
     "check the disk or the share the image is on, then run norq again"},
    {"the box stopped asking for data", kFailed,
     "check the cable, then reset the box and run norq again"},
    {"the serial port went away", kFailed, "is the adapter still plugged in?"},
    {"interrupted before the box had everything", kInterrupted, nullptr},
    {"the image could not be opened", kFailed, "check the path and its permissions"},
};

// With one row for each value from 0 through ImageUnreadable, a row's index is the value of the
// end it describes.
static_assert(sizeof kFacts / sizeof kFacts[0] == static_cast<size_t>(TransferEnd::ImageUnreadable) + 1,
              "one row for every end");

}  // namespace

const EndFacts& FactsFor(TransferEnd end) {
  const int index = static_cast<int>(end);
  // A value outside the table falls back to the first row: "did not end", kFailed, no hint.
  if (index < 0 || index >= static_cast<int>(sizeof kFacts / sizeof kFacts[0])) return kFacts[0];
  return kFacts[index];
}

const char* OutcomeWord(TransferEnd end) {
  if (end == TransferEnd::Completed) return "completed";
  // Stopped alone is "interrupted", matching its kInterrupted row; every other end but Completed
  // is "failed".
  if (end == TransferEnd::Stopped) return "interrupted";
  return "failed";
}

const BootFacts* BootFailure(BootCheck::Verdict verdict) {
  // Function-local statics, so the returned pointers stay valid for the whole program.
  static const BootFacts kNoBoot = {"no-boot", "the box printed nothing after the load",
                                    "check the cable's receive line; watch the box with --monitor"};
  static const BootFacts kMismatch = {"boot-mismatch", "the box printed lines, none with the expected text",
                                      "is this the right image for this box? watch it with --monitor"};
  static const BootFacts kGone = {"port-gone", "the serial port went away while the box was booting",
                                  "is the adapter still plugged in?"};
  static const BootFacts kStopped = {"interrupted", "interrupted while the box was booting", nullptr};
  switch (verdict) {
    case BootCheck::Verdict::NoBoot:
      return &kNoBoot;
    case BootCheck::Verdict::Mismatch:
      return &kMismatch;
    case BootCheck::Verdict::PortGone:
      return &kGone;
    case BootCheck::Verdict::Stopped:
      return &kStopped;
    // A passed check or one not made is no failure: nullptr, and the load's own verdict stands.
    case BootCheck::Verdict::NotChecked:
    case BootCheck::Verdict::Seen:
      break;
  }
  return nullptr;
}
