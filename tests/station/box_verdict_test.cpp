// The one verdict on a box, as every front end takes it: each combination of a transfer's end, a
// short finish, --require-all, a box that never came, the boot check and an image that changed,
// with the outcome, the reason and the exit code it comes to.
#include <gtest/gtest.h>

#include <string>

#include "station/box_verdict.h"
#include "station/exit_codes.h"

namespace {

constexpr uint64_t kSize = 4096;

// A box's result: how the transfer ended, the bytes it was served (kSize: all of them, asked for
// in order), the boot check's verdict.
BoxResult Result(TransferEnd end, uint64_t served, BootCheck::Verdict boot = BootCheck::Verdict::NotChecked) {
  BoxResult result;
  result.transfer.end = end;
  result.transfer.boxSpoke = true;
  result.transfer.bytesServed = served;
  result.report.bCompleted = end == TransferEnd::Completed;
  result.report.nImageSize = kSize;
  result.report.nBytesServed = served;
  result.report.nBytesCovered = served < kSize ? served : kSize;
  result.report.nRequests = served == 0 ? 0 : 4;
  result.report.bDoneBeforeRequest = result.report.bCompleted && served == 0;
  if (served < kSize) result.report.missing.push_back({served, kSize});
  result.boot.verdict = boot;
  return result;
}

BoxResult NoBox(unsigned resets) {
  BoxResult result;
  result.noBox = true;
  result.resets = resets;
  return result;
}

}  // namespace

TEST(BoxVerdict, EveryCombinationHasItsOutcomeReasonAndExitCode) {
  using V = BootCheck::Verdict;
  const struct {
    const char* name;
    BoxResult result;
    bool requireAll;
    BoxOutcome outcome;
    const char* reason;
    int exitCode;
    bool shortFinish;
    bool hint;
  } table[] = {
      {"whole image", Result(TransferEnd::Completed, kSize), false, BoxOutcome::Completed, "completed", kCompleted,
       false, false},
      {"whole image, --require-all", Result(TransferEnd::Completed, kSize), true, BoxOutcome::Completed, "completed",
       kCompleted, false, false},
      // A box that says done before it is served a byte has not been loaded: with or without
      // --require-all, and whatever it prints after.
      {"done before a byte", Result(TransferEnd::Completed, 0), false, BoxOutcome::Failed, "nothing-served", kFailed,
       true, true},
      {"done before a byte, --require-all", Result(TransferEnd::Completed, 0), true, BoxOutcome::Failed,
       "nothing-served", kFailed, true, true},
      {"done before a byte, then boots", Result(TransferEnd::Completed, 0, V::Seen), false, BoxOutcome::Failed,
       "nothing-served", kFailed, true, true},
      // Some bytes, not all: a warning; a failure only under --require-all.
      {"short finish", Result(TransferEnd::Completed, 1024), false, BoxOutcome::Completed, "completed", kCompleted,
       true, false},
      {"short finish, --require-all", Result(TransferEnd::Completed, 1024), true, BoxOutcome::Failed,
       "short-finish", kFailed, true, false},
      {"short finish, --require-all, no boot", Result(TransferEnd::Completed, 1024, V::NoBoot), true,
       BoxOutcome::Failed, "short-finish", kFailed, true, false},
      // The boot check after a whole load.
      {"booted", Result(TransferEnd::Completed, kSize, V::Seen), false, BoxOutcome::Completed, "completed",
       kCompleted, false, false},
      {"no boot", Result(TransferEnd::Completed, kSize, V::NoBoot), false, BoxOutcome::Failed, "no-boot", kFailed,
       false, true},
      {"boot mismatch", Result(TransferEnd::Completed, kSize, V::Mismatch), false, BoxOutcome::Failed,
       "boot-mismatch", kFailed, false, true},
      {"port gone booting", Result(TransferEnd::Completed, kSize, V::PortGone), false, BoxOutcome::Failed,
       "port-gone", kFailed, false, true},
      {"stopped booting", Result(TransferEnd::Completed, kSize, V::Stopped), false, BoxOutcome::Interrupted,
       "interrupted", kInterrupted, false, false},
      // The transfer's own ends; a failed load is never saved by its boot check.
      {"past end", Result(TransferEnd::PastEnd, 1024), false, BoxOutcome::Failed, "past-end", kFailed, false, true},
      {"read failed", Result(TransferEnd::ReadFailed, 1024), false, BoxOutcome::Failed, "read-failed", kFailed, false,
       true},
      {"silent", Result(TransferEnd::Silent, 1024, V::Seen), false, BoxOutcome::Failed, "silent", kFailed, false,
       true},
      {"port gone", Result(TransferEnd::PortGone, 1024), false, BoxOutcome::Failed, "port-gone", kFailed, false,
       true},
      {"stopped", Result(TransferEnd::Stopped, 1024), true, BoxOutcome::Interrupted, "interrupted", kInterrupted,
       false, false},
      {"image unreadable", Result(TransferEnd::ImageUnreadable, 0), false, BoxOutcome::Failed, "image-unreadable",
       kFailed, false, true},
      {"not ended", Result(TransferEnd::None, 0), false, BoxOutcome::Failed, "none", kFailed, false, false},
      {"no box", NoBox(3), false, BoxOutcome::Failed, "no-box", kFailed, false, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    VerdictRules rules;
    rules.requireAll = row.requireAll;
    const BoxVerdict verdict = JudgeBox(row.result, rules);
    EXPECT_EQ(verdict.outcome, row.outcome);
    EXPECT_STREQ(ReasonWord(verdict.reason), row.reason);
    EXPECT_EQ(verdict.exitCode, row.exitCode);
    EXPECT_EQ(verdict.shortFinish, row.shortFinish);
    EXPECT_EQ(verdict.hint != nullptr, row.hint);
    EXPECT_FALSE(verdict.reasonText.empty());
    EXPECT_EQ(verdict.Completed(), row.exitCode == kCompleted);
  }
}

TEST(BoxVerdict, ReasonsInPlainWordsSayWhatOnlyTheBoxKnows) {
  // A box that never came tells how often it was reset.
  EXPECT_EQ(JudgeBox(NoBox(3), {}).reasonText, "no box after 3 resets");
  // An image that changed while it was served is told instead of a plain failed read.
  VerdictRules rules;
  rules.imageChanged = "the image changed while it was served";
  EXPECT_EQ(JudgeBox(Result(TransferEnd::ReadFailed, 0), rules).reasonText, rules.imageChanged);
  EXPECT_NE(JudgeBox(Result(TransferEnd::ReadFailed, 0), {}).reasonText, rules.imageChanged);
  // Nothing served is told apart from every other failure.
  const std::string nothing = JudgeBox(Result(TransferEnd::Completed, 0), {}).reasonText;
  VerdictRules all;
  all.requireAll = true;
  EXPECT_NE(nothing, JudgeBox(Result(TransferEnd::Completed, 1024), all).reasonText);
  EXPECT_NE(nothing, JudgeBox(Result(TransferEnd::Silent, 0), {}).reasonText);
}

TEST(BoxVerdict, OutcomeWordsAreTheRecordsOwn) {
  EXPECT_STREQ(OutcomeWord(BoxOutcome::Completed), "completed");
  EXPECT_STREQ(OutcomeWord(BoxOutcome::Failed), "failed");
  EXPECT_STREQ(OutcomeWord(BoxOutcome::Interrupted), "interrupted");
}
