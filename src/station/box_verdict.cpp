/*
 * Turns a box's result into one verdict. JudgeBox checks in a fixed order: no box, a transfer that
 * did not complete, nothing served, a short finish under requireAll, then a failed boot check; the
 * first that applies sets every field. Only a result that passes all of them is Completed. The
 * transfer's reasons share TransferEnd's numbering, so ReasonOfEnd converts by value, and
 * ReasonWord borrows TransferEndName for those reasons' words.
 */
#include "station/box_verdict.h"

#include <algorithm>

#include "station/box_outcome.h"
#include "station/exit_codes.h"

const char* OutcomeWord(BoxOutcome outcome) {
  switch (outcome) {
    case BoxOutcome::Completed:
      return "completed";
    case BoxOutcome::Interrupted:
      return "interrupted";
    case BoxOutcome::Failed:
      break;
  }
  return "failed";
}

// The two booting variants give the same word as PortGone and Stopped, so the word alone does not
// say when the port went away or the stop came.
const char* ReasonWord(BoxReason reason) {
  switch (reason) {
    case BoxReason::NotEnded:
      return TransferEndName(TransferEnd::None);
    case BoxReason::Completed:
      return TransferEndName(TransferEnd::Completed);
    case BoxReason::PastEnd:
      return TransferEndName(TransferEnd::PastEnd);
    case BoxReason::ReadFailed:
      return TransferEndName(TransferEnd::ReadFailed);
    case BoxReason::Silent:
      return TransferEndName(TransferEnd::Silent);
    case BoxReason::PortGone:
    case BoxReason::PortGoneBooting:
      return TransferEndName(TransferEnd::PortGone);
    case BoxReason::Stopped:
    case BoxReason::StoppedBooting:
      return TransferEndName(TransferEnd::Stopped);
    case BoxReason::ImageUnreadable:
      return TransferEndName(TransferEnd::ImageUnreadable);
    case BoxReason::NothingServed:
      return "nothing-served";
    case BoxReason::ShortFinish:
      return "short-finish";
    case BoxReason::NoBox:
      return "no-box";
    case BoxReason::NoBoot:
      return "no-boot";
    case BoxReason::BootMismatch:
      return "boot-mismatch";
  }
  // Reached only for a value outside the enum.
  return "failed";
}

std::vector<std::string> FailureReasonWords() {
  std::vector<std::string> words;
  // From PastEnd through StoppedBooting, the last reason, covers every reason except NotEnded and
  // Completed.
  for (int r = static_cast<int>(BoxReason::PastEnd); r <= static_cast<int>(BoxReason::StoppedBooting); ++r) {
    const BoxReason reason = static_cast<BoxReason>(r);
    // A stopped box is interrupted, not failed.
    if (reason == BoxReason::Stopped || reason == BoxReason::StoppedBooting) continue;
    const std::string word = ReasonWord(reason);
    // Keeps each word once: PortGoneBooting yields the same word as PortGone, so it adds nothing.
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  }
  return words;
}

namespace {

// Together with the enum's order, this lets ReasonOfEnd turn an end into a reason by its numeric
// value alone.
static_assert(static_cast<int>(BoxReason::ImageUnreadable) == static_cast<int>(TransferEnd::ImageUnreadable),
              "the transfer's ends first, in their order");

BoxReason ReasonOfEnd(TransferEnd end) {
  const int index = static_cast<int>(end);
  // Out of range, e.g. a negative value, gives NotEnded rather than an unnamed reason.
  if (index < 0 || index > static_cast<int>(TransferEnd::ImageUnreadable)) return BoxReason::NotEnded;
  return static_cast<BoxReason>(index);
}

BoxReason ReasonOfBoot(BootCheck::Verdict verdict) {
  switch (verdict) {
    case BootCheck::Verdict::NoBoot:
      return BoxReason::NoBoot;
    case BootCheck::Verdict::Mismatch:
      return BoxReason::BootMismatch;
    case BootCheck::Verdict::PortGone:
      return BoxReason::PortGoneBooting;
    case BootCheck::Verdict::Stopped:
    case BootCheck::Verdict::NotChecked:
    case BootCheck::Verdict::Seen:
      break;
  }
  // Called only after BootFailure found a failure, so of these cases only Stopped arrives here.
  return BoxReason::StoppedBooting;
}

}  // namespace

BoxVerdict JudgeBox(const BoxResult& result, const VerdictRules& rules) {
  BoxVerdict verdict;
  // Set before any early return, so a completed short finish is still reported when requireAll is
  // off and the box completes.
  verdict.shortFinish = result.transfer.end == TransferEnd::Completed && IsShortFinish(result.report);
  if (result.noBox) {
    verdict.reason = BoxReason::NoBox;
    // Outcome stays the default Failed and no hint is given; three resets give "no box after 3
    // resets".
    verdict.reasonText = "no box after " + std::to_string(result.resets) + " resets";
    verdict.exitCode = kFailed;
    return verdict;
  }
  const EndFacts& facts = FactsFor(result.transfer.end);
  if (result.transfer.end != TransferEnd::Completed) {
    // Stopped takes the kInterrupted row's exit code; every other end keeps the table's.
    verdict.outcome = result.transfer.end == TransferEnd::Stopped ? BoxOutcome::Interrupted : BoxOutcome::Failed;
    verdict.reason = ReasonOfEnd(result.transfer.end);
    verdict.reasonText = facts.reasonText;
    verdict.hint = facts.hint;
    verdict.exitCode = facts.exitCode;
    // Only the text changes; the read failure's hint from the table stays.
    if (result.transfer.end == TransferEnd::ReadFailed && rules.imageChanged) verdict.reasonText = rules.imageChanged;
    return verdict;
  }
  // A box that says it is done before it was given anything has not been loaded, whatever it says:
  // most likely it was waiting for another image or was reset between its words.
  if (result.transfer.bytesServed == 0 && result.report.nImageSize > 0) {
    verdict.reason = BoxReason::NothingServed;
    verdict.reasonText = "the box said it was done before it was served a byte";
    verdict.hint = "reset the box and run norq again; is it waiting for another kind of image?";
    verdict.exitCode = kFailed;
    return verdict;
  }
  // Without requireAll a short finish falls through and can still complete, with shortFinish set.
  if (verdict.shortFinish && rules.requireAll) {
    verdict.reason = BoxReason::ShortFinish;
    verdict.reasonText = "done without asking for the whole image (--require-all)";
    verdict.exitCode = kFailed;
    return verdict;
  }
  // Loaded, but the new firmware did not show that it runs: the box failed for that reason.
  if (const BootFacts* boot = BootFailure(result.boot.verdict)) {
    verdict.reason = ReasonOfBoot(result.boot.verdict);
    const bool stopped = verdict.reason == BoxReason::StoppedBooting;
    verdict.outcome = stopped ? BoxOutcome::Interrupted : BoxOutcome::Failed;
    verdict.reasonText = boot->reasonText;
    verdict.hint = boot->hint;
    verdict.exitCode = stopped ? kInterrupted : kFailed;
    return verdict;
  }
  verdict.outcome = BoxOutcome::Completed;
  verdict.reason = BoxReason::Completed;
  // The Completed row's words; the hint stays nullptr.
  verdict.reasonText = facts.reasonText;
  verdict.exitCode = kCompleted;
  return verdict;
}
