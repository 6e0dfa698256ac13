// Every way a transfer can end, and what the command makes of it: the single command's exit code
// and hint, and the record's outcome and reason. One table, so that an end added to the core
// without its words here fails.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "station/box_outcome.h"
#include "station/exit_codes.h"

TEST(BoxOutcome, EveryEndHasItsExitCodeHintAndRecordWords) {
  const struct {
    TransferEnd end;
    int exitCode;
    bool hint;
    const char* outcome;
    const char* reason;
  } table[] = {
      {TransferEnd::Completed, kCompleted, false, "completed", "completed"},
      {TransferEnd::PastEnd, kFailed, true, "failed", "past-end"},
      {TransferEnd::ReadFailed, kFailed, true, "failed", "read-failed"},
      {TransferEnd::Silent, kFailed, true, "failed", "silent"},
      {TransferEnd::PortGone, kFailed, true, "failed", "port-gone"},
      {TransferEnd::Stopped, kInterrupted, false, "interrupted", "interrupted"},
      {TransferEnd::ImageUnreadable, kFailed, true, "failed", "image-unreadable"},
  };
  std::set<std::string> reasons, texts;
  for (const auto& row : table) {
    SCOPED_TRACE(row.reason);
    const EndFacts& facts = FactsFor(row.end);
    EXPECT_EQ(facts.exitCode, row.exitCode);
    EXPECT_EQ(facts.hint != nullptr, row.hint);
    EXPECT_STREQ(OutcomeWord(row.end), row.outcome);
    EXPECT_STREQ(TransferEndName(row.end), row.reason);
    reasons.insert(TransferEndName(row.end));
    texts.insert(facts.reasonText);
  }
  // A silent box and a pulled adapter, and every other pair, are told apart.
  EXPECT_EQ(reasons.size(), std::size(table));
  EXPECT_EQ(texts.size(), std::size(table));
}

TEST(BoxOutcome, AFailedBootHasAReasonOfItsOwn) {
  const struct {
    BootCheck::Verdict verdict;
    const char* reason;  // nullptr: the box stays completed
  } table[] = {
      {BootCheck::Verdict::NotChecked, nullptr}, {BootCheck::Verdict::Seen, nullptr},
      {BootCheck::Verdict::NoBoot, "no-boot"},   {BootCheck::Verdict::Mismatch, "boot-mismatch"},
      {BootCheck::Verdict::PortGone, "port-gone"}, {BootCheck::Verdict::Stopped, "interrupted"},
  };
  std::set<std::string> texts;
  for (const auto& row : table) {
    const BootFacts* facts = BootFailure(row.verdict);
    ASSERT_EQ(facts == nullptr, row.reason == nullptr) << static_cast<int>(row.verdict);
    if (!facts) continue;
    EXPECT_STREQ(facts->reason, row.reason);
    texts.insert(facts->reasonText);
    // Told apart from every end of the load itself.
    for (int end = 0; end <= static_cast<int>(TransferEnd::ImageUnreadable); ++end)
      EXPECT_STRNE(facts->reasonText, FactsFor(static_cast<TransferEnd>(end)).reasonText);
  }
  EXPECT_EQ(texts.size(), 4u);
}
