// The line window's model of what it shows, its remembered settings (in the registry of memory
// that non-Windows systems get) and the verdict each box's record gets.
#include <gtest/gtest.h>

#include "app/linewin/line_model.h"
#include "app/linewin/line_run.h"
#include "app/linewin/line_settings.h"
#include "platform/registry.h"

namespace {

BoxEndShown End(unsigned box, const char* reason, double seconds = 2.0) {
  BoxEndShown end;
  end.box = box;
  end.reason = reason;
  end.completed = std::string(reason) == "completed";
  end.interrupted = std::string(reason) == "interrupted";
  end.reasonText = end.completed ? "" : std::string("words for ") + reason;
  end.seconds = seconds;
  return end;
}

TEST(LineModel, CountsEachEndAndKeepsAFailureInSightUntilSeen) {
  LineModel model;
  model.Reset({"COM5", "COM6"}, 3);
  model.Started(100.0);
  model.BoxStarted(0, 1, 100.0);
  model.BoxEnded(0, End(1, "completed"));
  model.BoxStarted(1, 1, 100.0);
  model.BoxEnded(1, End(1, "silent"));
  model.BoxStarted(1, 2, 110.0);
  model.BoxEnded(1, End(2, "interrupted"));
  // The interrupted box is counted apart: it is in neither the failures nor the yield.
  EXPECT_EQ(model.Completed(), 1u);
  EXPECT_EQ(model.Failed(), 1u);
  EXPECT_EQ(model.Interrupted(), 1u);
  EXPECT_NEAR(model.YieldPercent(), 50.0, 1e-9);
  EXPECT_EQ(model.ReasonsText(), "silent 1");
  // An interrupted box is the line's own doing: it leaves the silent one's alarm as it was.
  EXPECT_FALSE(model.Tiles()[0].attention);
  EXPECT_TRUE(model.Tiles()[1].attention);
  EXPECT_EQ(model.TileLines(1)[1], "interrupted");
  EXPECT_EQ(model.TileLines(1)[4], "completed 0  failed 1  interrupted 1");
  model.Acknowledge(1);
  EXPECT_FALSE(model.Tiles()[1].attention);
  // Newest first.
  const std::vector<std::string> last = model.LastBoxLines();
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0], "COM6 box 2: interrupted");
  EXPECT_EQ(last[1], "COM6 box 1: failed silent: words for silent");
  EXPECT_EQ(last[2], "COM5 box 1: completed in 2.00 s");
  // Completed boxes an hour, told once the line has run a minute: one box in its first 36 s is
  // no pace of 100 an hour; one in 72 s is 50 an hour.
  EXPECT_LT(model.BoxesPerHour(136.0), 0);
  EXPECT_DOUBLE_EQ(model.BoxesPerHour(172.0), 50.0);
  model.Ended(136.0);
  EXPECT_DOUBLE_EQ(model.RunningSeconds(1000.0), 36.0);
  EXPECT_EQ(model.TotalsText(1000.0), "completed 1   failed 1   interrupted 1   yield 50.0 %   - boxes/h   running 0:36");
}

TEST(LineModel, AFailedBoxsWordStaysWhileThePortWaitsAndGoesWhenTheNextBoxBegins) {
  LineModel model;
  model.Reset({"COM5"}, 0);
  model.BoxStarted(0, 1, 1.0);
  model.BoxEnded(0, End(1, "past-end"));
  model.Waiting(0, 2, 2.0);
  EXPECT_EQ(model.TileLines(0)[1], "FAILED past-end");
  EXPECT_EQ(model.TileLines(0)[3], "words for past-end");
  model.BoxStarted(0, 2, 3.0);
  EXPECT_EQ(model.TileLines(0)[1], "serving");
  EXPECT_EQ(model.TileLines(0)[2], "box 2");  // box after box: no "of N"
  // Still to be acknowledged: the port serves on, the person has not seen it yet.
  EXPECT_TRUE(model.Tiles()[0].attention);
}

TEST(LineModel, ProgressShowsPercentRateAndTimeLeftAndAStillBoxIsStalled) {
  LineModel model;
  model.Reset({"COM5"}, 2);
  model.BoxStarted(0, 1, 10.0);
  // Under ten seconds into the box its rate would read high: only the percentage is shown.
  model.Progress(0, 6000, 30000, 6.0, 10.5);
  EXPECT_EQ(model.TileLines(0)[3], "20 %");
  model.Progress(0, 15000, 30000, 15.0, 11.5);
  EXPECT_EQ(model.TileLines(0)[3], "50 %  1.0 kB/s  0:15 left");
  model.Tick(11.5 + LineModel::kStallSeconds - 0.1);
  EXPECT_EQ(model.TileLines(0)[1], "serving");
  model.Tick(11.5 + LineModel::kStallSeconds);
  EXPECT_EQ(model.TileLines(0)[1], "stalled");
  // The same byte count again is no sign of life; a new one is.
  model.Progress(0, 20000, 30000, 2.0, 20.0);
  EXPECT_EQ(model.TileLines(0)[1], "serving");
  model.Tick(20.0 + LineModel::kStallSeconds - 0.1);
  EXPECT_EQ(model.TileLines(0)[1], "serving");
  // Progress after the box's end (a late event) does not bring the bar back.
  model.BoxEnded(0, End(1, "completed"));
  model.Progress(0, 30000, 30000, 3.0, 21.0);
  EXPECT_EQ(model.TileLines(0)[1], "completed");
  EXPECT_EQ(model.TileLines(0)[3], "");
}

TEST(LineModel, KeepsOnlyTheLastBoxes) {
  LineModel model;
  model.Reset({"COM5"}, 0);
  for (unsigned box = 1; box <= LineModel::kLastBoxes + 5; ++box) model.BoxEnded(0, End(box, "completed"));
  ASSERT_EQ(model.LastBoxes().size(), LineModel::kLastBoxes);
  EXPECT_EQ(model.LastBoxes().front().end.box, LineModel::kLastBoxes + 5);
  EXPECT_EQ(model.Completed(), LineModel::kLastBoxes + 5);
}

TEST(LineSettings, SurviveARoundTripAndIgnoreValuesThatMakeNoSense) {
  platform::Registry& registry = platform::RealRegistry();
  LineWindowSettings saved;
  saved.image = "C:\\images\\box.ird";
  saved.ports = {"COM5", "COM11"};
  saved.boxAfterBox = false;
  saved.count = 7;
  saved.retries = 2;
  saved.resetCmd = "reset.bat";
  saved.resetTimeout = 12;
  saved.expectBoot = "Starting";
  saved.logPath = "C:\\boxes.jsonl";
  ASSERT_TRUE(SaveLineSettings(saved, registry));
  const LineWindowSettings read = LoadLineSettings(registry);
  EXPECT_EQ(read.image, saved.image);
  EXPECT_EQ(read.ports, saved.ports);
  EXPECT_FALSE(read.boxAfterBox);
  EXPECT_EQ(read.count, 7u);
  EXPECT_EQ(read.retries, 2u);
  EXPECT_EQ(read.resetCmd, "reset.bat");
  EXPECT_EQ(read.resetTimeout, 12u);
  EXPECT_EQ(read.expectBoot, "Starting");
  EXPECT_EQ(read.logPath, "C:\\boxes.jsonl");

  // Numbers out of range or not numbers at all leave the defaults.
  HKEY key = nullptr;
  ASSERT_EQ(registry.OpenKey(HKEY_CURRENT_USER, kLineSettingsKey, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"count", "0"}, {"retries", "-1"}, {"reset_timeout", "99999999999"}})
    registry.SetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(strlen(value) + 1));
  registry.CloseKey(key);
  const LineWindowSettings defaults;
  const LineWindowSettings odd = LoadLineSettings(registry);
  EXPECT_EQ(odd.count, defaults.count);
  EXPECT_EQ(odd.retries, defaults.retries);
  EXPECT_EQ(odd.resetTimeout, defaults.resetTimeout);
  EXPECT_EQ(SplitPortNames(";COM5;;COM6;"), (std::vector<std::string>{"COM5", "COM6"}));
}

// The window takes the station's one verdict: the words its tiles and records show for each way a
// box ends are those of norq's.
TEST(BoxVerdict, NamesEveryWayABoxEnds) {
  struct Case {
    TransferEnd end;
    BootCheck::Verdict boot;
    bool noBox;
    const char* outcome;
    const char* reason;
  };
  const Case cases[] = {
      {TransferEnd::Completed, BootCheck::Verdict::NotChecked, false, "completed", "completed"},
      {TransferEnd::Completed, BootCheck::Verdict::Seen, false, "completed", "completed"},
      // Loaded, but the new firmware never showed that it runs.
      {TransferEnd::Completed, BootCheck::Verdict::NoBoot, false, "failed", "no-boot"},
      {TransferEnd::Completed, BootCheck::Verdict::Mismatch, false, "failed", "boot-mismatch"},
      {TransferEnd::Completed, BootCheck::Verdict::Stopped, false, "interrupted", "interrupted"},
      {TransferEnd::PastEnd, BootCheck::Verdict::NotChecked, false, "failed", "past-end"},
      {TransferEnd::Stopped, BootCheck::Verdict::NotChecked, false, "interrupted", "interrupted"},
      {TransferEnd::None, BootCheck::Verdict::NotChecked, true, "failed", "no-box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    BoxResult result;
    result.transfer.end = c.end;
    result.boot.verdict = c.boot;
    result.noBox = c.noBox;
    result.resets = 3;
    result.transfer.bytesServed = result.report.nImageSize = 1024;
    const std::shared_ptr<const ImageSnapshot> image = ImageSnapshot::FromBytes(std::vector<uint8_t>(1024, 0x5a));
    const BoxVerdict verdict = WindowVerdict(result, *image);
    EXPECT_STREQ(OutcomeWord(verdict.outcome), c.outcome);
    EXPECT_STREQ(ReasonWord(verdict.reason), c.reason);
    EXPECT_FALSE(verdict.reasonText.empty());
  }
}

}  // namespace
