// The summary's turnaround figures: nearest-rank percentiles over every exchange, in ms.
#include <gtest/gtest.h>

#include "report.h"
#include "support/json_field.h"

// The expected figures follow nearest rank: the value at rank ceil(p·n) of the sorted turnarounds,
// printed in ms with three decimals. For two values, p50 is rank ceil(0.5·2) = 1, the lower one.
TEST(BoxsimReport, TurnaroundPercentilesAreNearestRank) {
  constexpr boxsim::Nanos kMs = 1000000;
  std::vector<boxsim::Nanos> oneToHundred;
  // Filled in descending order, so the expected 50.000 and 99.000 hold only if the report sorts
  // before ranking.
  for (int i = 100; i >= 1; --i) oneToHundred.push_back(i * kMs);  // out of order on purpose
  std::vector<boxsim::Nanos> oneToThousand;
  // A thousand turnarounds from 0.1 to 100 ms in steps of 0.1: p50 is rank 500, 50.0 ms, and p99
  // is rank 990, 99.0 ms.
  for (int i = 1; i <= 1000; ++i) oneToThousand.push_back(i * kMs / 10);
  const struct {
    const char* name;
    std::vector<boxsim::Nanos> turns;
    const char *n, *p50, *p99, *max;
  } cases[] = {
      {"none", {}, "0", "0.000", "0.000", "0.000"},
      {"one", {5 * kMs}, "1", "5.000", "5.000", "5.000"},
      {"three", {3 * kMs, 1 * kMs, 2 * kMs}, "3", "2.000", "3.000", "3.000"},
      {"two: the lower half", {1 * kMs, 9 * kMs}, "2", "1.000", "9.000", "9.000"},
      {"1..100 ms", oneToHundred, "100", "50.000", "99.000", "100.000"},
      {"0.1..100 ms", oneToThousand, "1000", "50.000", "99.000", "100.000"},
      {"one slow outlier in 100", [] {
         // Ninety-nine 2 ms turnarounds and one 800 ms one: p99 is rank 99, still 2 ms, and only
         // max shows the outlier.
         std::vector<boxsim::Nanos> t(99, 2 * kMs);
         t.push_back(800 * kMs);
         return t;
       }(),
       "100", "2.000", "2.000", "800.000"},
      {"sub-millisecond", {1500, 250000, 999999}, "3", "0.250", "1.000", "1.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxsim::Outcome outcome;
    outcome.turnarounds = c.turns;
    // Only the turnarounds are set; every other summary field comes from default Outcome and
    // RunFacts.
    const std::string json = boxsim::JsonReport(outcome, boxsim::RunFacts{});
    // The figures sit in a nested turnaround_ms object, so each one is read from that object's
    // text.
    const std::string turnaround = JsonField(json, "turnaround_ms");
    EXPECT_EQ(JsonField(turnaround, "n"), c.n) << json;
    EXPECT_EQ(JsonField(turnaround, "p50"), c.p50) << json;
    EXPECT_EQ(JsonField(turnaround, "p99"), c.p99) << json;
    EXPECT_EQ(JsonField(turnaround, "max"), c.max) << json;
  }
}
