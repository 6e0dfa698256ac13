// The inspector drives a real Windows dialog under Wine from outside, as a user would: it
// reads Turkish captions and every kind of control, presses buttons, picks a combo line,
// answers message boxes and ends the dialog; a screenshot is kept as an artifact.
#include <gmock/gmock.h>

#include "testdlg_ids.h"
#include "wine_harness.h"

namespace winetest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both the wait for the window and every inspector call find the dialog by this exact caption, so
// it must match the dialog's own title, Turkish letters included.
const char* kCaption = "Sınama Penceresi";
const Ms kShowTimeout(60000);

std::string Id(int id) { return std::to_string(id); }

class TestDialog : public WineTest {
 protected:
  void TearDown() override {
    // A test that failed before starting its dialog has nothing to end.
    if (!m_dialog) return;
    m_dialog->Kill();
    // The next test must not find this window still on the screen.
    EXPECT_TRUE(WaitUntil([&] { return Ask({"exists"}).lines == std::vector<std::string>{"no"}; }, Ms(20000)));
  }

  void StartDialog() {
    m_dialog = wine().Start(Wine::TestProgram("testdlg.exe"), {});
    // When the window never shows, a zero-length wait on the process turns its current state into
    // the failure message.
    ASSERT_TRUE(wine().WaitForWindow(kCaption, kShowTimeout)) << m_dialog->Wait(Ms(0)).Describe();
  }

  InspectorResult Ask(const std::vector<std::string>& commands) { return wine().Inspect(kCaption, commands); }

  // The single result line of a command that must succeed.
  std::string One(const std::vector<std::string>& commands) {
    InspectorResult r = Ask(commands);
    EXPECT_TRUE(r.Ok()) << r.Describe();
    // A wrong number of lines yields a marker such as "<0 lines>", so the caller's comparison
    // fails and shows the count instead of reading past the vector.
    return r.lines.size() == 1 ? r.lines[0] : "<" + std::to_string(r.lines.size()) + " lines>";
  }

  // Polls every 50 ms for up to 20 s until the commands print exactly the one expected line; this
  // is needed because the inspector posts clicks and picks, so the dialog reacts only after the
  // inspector has returned.
  bool Becomes(const std::vector<std::string>& commands, const std::string& expected) {
    return WaitUntil([&] { return Ask(commands).lines == std::vector<std::string>{expected}; }, Ms(20000), Ms(50));
  }

  std::unique_ptr<Process> m_dialog;
};

TEST_F(TestDialog, ReadsTurkishCaptionsAndEveryKindOfControl) {
  StartDialog();
  // One line comes back per command in order, except combo-lines, which prints its count and then
  // each line: five texts, enabled, progress "0" and combo-sel "1" give eight lines, and "3" with
  // three port names makes the twelve below.
  InspectorResult r = Ask({"text", Id(IDC_BROWSE), "text", Id(IDC_LOAD), "text", Id(IDC_STOP), "text", Id(IDC_STATUS),
                           "text", Id(IDC_FILE), "enabled", Id(IDC_LOAD), "progress", Id(IDC_PROGRESS), "combo-sel",
                           Id(IDC_PORT), "combo-lines", Id(IDC_PORT)});
  ASSERT_TRUE(r.Ok()) << r.Describe();
  EXPECT_THAT(r.lines, ElementsAre("Dosya Seç", "Yükle", "Durdur && Çıkış", "Hazır", "C:\\görüntü.ird", "enabled", "0",
                                   "1", "3", "COM1", "COM5", "Sınama Portu (COM7)"));

  InspectorResult dump = Ask({"dump"});
  ASSERT_TRUE(dump.Ok()) << dump.Describe();
  ASSERT_FALSE(dump.lines.empty());
  // The first dump line is the number of child controls.
  EXPECT_EQ(dump.lines[0], "10");
  // Dump fields are tab-separated as id, class, text, state and hex style; StartsWith leaves out
  // the style, and the progress bar's text is empty.
  EXPECT_THAT(dump.lines, ::testing::Contains(::testing::StartsWith(Id(IDC_STOP) + "\tButton\tDurdur && Çıkış\tenabled\t")));
  EXPECT_THAT(dump.lines, ::testing::Contains(::testing::StartsWith(Id(IDC_PROGRESS) + "\tmsctls_progress32\t\tenabled\t")));

  // Kept as an artifact: it shows whether the Turkish captions render.
  std::string error;
  std::string png = wine().Screenshot("test-dialog", &error);
  ASSERT_FALSE(png.empty()) << error;
  FILE* file = std::fopen(png.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // A PNG begins with its 8-byte signature, then the IHDR chunk's length and type, then width and
  // height as big-endian 32-bit numbers at offsets 16 and 20.
  unsigned char head[24] = {};
  size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  ASSERT_EQ(n, sizeof head);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ((head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19], 1024);  // width
  EXPECT_EQ((head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23], 768);   // height
}

TEST_F(TestDialog, ClicksAndPicksChangeWhatTheUserSees) {
  StartDialog();
  ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
  // The click is posted, so the button is disabled only once the dialog has handled it.
  ASSERT_TRUE(Becomes({"enabled", Id(IDC_LOAD)}, "disabled"));
  InspectorResult r = Ask({"enabled", Id(IDC_FILE), "enabled", Id(IDC_BROWSE), "enabled", Id(IDC_STOP), "progress",
                           Id(IDC_PROGRESS), "text", Id(IDC_STATUS)});
  ASSERT_TRUE(r.Ok()) << r.Describe();
  EXPECT_THAT(r.lines, ElementsAre("disabled", "disabled", "enabled", "40", "Yükleniyor"));

  // A user cannot click a disabled button, and neither can the inspector.
  InspectorResult refused = Ask({"click", Id(IDC_LOAD)});
  // Exit code 2 is the inspector's refusal code, and stderr gives the reason.
  EXPECT_EQ(refused.exitCode, 2) << refused.Describe();
  EXPECT_THAT(refused.err, HasSubstr("disabled"));

  // Index 2 is the third line listed earlier; the inspector posts the selection change so the
  // dialog updates its status as it would for a user's pick.
  ASSERT_EQ(One({"select", Id(IDC_PORT), "2"}), "selected");
  EXPECT_TRUE(Becomes({"text", Id(IDC_STATUS)}, "Port: Sınama Portu (COM7)"));
  EXPECT_EQ(One({"combo-sel", Id(IDC_PORT)}), "2");

  ASSERT_EQ(One({"set-text", Id(IDC_FILE), "D:\\yeni klasör\\ürün.ird"}), "set");
  EXPECT_EQ(One({"text", Id(IDC_FILE)}), "D:\\yeni klasör\\ürün.ird");
}

TEST_F(TestDialog, ReadsAndAnswersMessageBoxesOfTheProgram) {
  struct Case {
    int button;
    const char* caption;
    const char* text;
    const char* statusAfterOk;  // nullptr: the box belongs to another thread, the dialog goes on
  };
  const Case cases[] = {
      {IDC_ALERT, "Norq Uyarı", "Bağlantı kurulamadı: COM5", "Uyarı kapandı"},
      // The watcher's box carries the application's name, here the test program's.
      {IDC_THREADALERT, "testdlg", "m_QueueRead FULL!", nullptr},
  };
  StartDialog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    ASSERT_EQ(One({"click", Id(c.button)}), "clicked");
    InspectorResult box;
    // The box opens only after the posted click is handled, so this polls; box is assigned inside
    // the lambda so the last answer is kept for the failure message.
    ASSERT_TRUE(WaitUntil([&] { return (box = Ask({"msgbox"})).Ok(); }, Ms(20000))) << box.Describe();
    EXPECT_THAT(box.lines, ElementsAre(c.caption, c.text));
    ASSERT_EQ(One({"msgbox-ok"}), "pressed");
    // Exit code 2 from msgbox means no box is open any more, so the OK press took effect.
    EXPECT_TRUE(WaitUntil([&] { return Ask({"msgbox"}).exitCode == 2; }, Ms(20000)));
    if (c.statusAfterOk) {
      EXPECT_TRUE(Becomes({"text", Id(IDC_STATUS)}, c.statusAfterOk));
    }
  }
}

TEST_F(TestDialog, EndsTheWayTheUserEndedIt) {
  struct Case {
    std::vector<std::string> commands;
    int exitCode;
  };
  const Case cases[] = {
      {{"click", Id(IDC_STOP)}, TESTDLG_EXIT_STOP},
      {{"key", "escape"}, TESTDLG_EXIT_CANCEL},
      {{"close"}, TESTDLG_EXIT_CANCEL},
  };
  // Each case ends its dialog, so each starts a fresh one; m_dialog is replaced, and TearDown
  // kills only the last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands[0]);
    StartDialog();
    InspectorResult r = Ask(c.commands);
    ASSERT_TRUE(r.Ok()) << r.Describe();
    // The exit code tells which way the dialog was ended: the stop button gives one code, and
    // Escape and the close box both give the cancel code.
    RunResult end = m_dialog->Wait(Ms(30000));
    EXPECT_FALSE(end.timedOut) << end.Describe();
    EXPECT_EQ(end.exitCode, c.exitCode) << end.Describe();
  }
}

TEST_F(TestDialog, InspectorSaysWhatIsMissingAndEndsWithAnError) {
  struct Case {
    const char* caption;
    std::vector<std::string> commands;
    int exitCode;
    const char* message;  // in stderr; for exit 0 the one result line
  };
  const Case cases[] = {
      {"Böyle Bir Pencere Yok", {"exists"}, 0, "no"},
      {"Böyle Bir Pencere Yok", {"text", "1001"}, 2, "no window with the caption \"Böyle Bir Pencere Yok\""},
      {kCaption, {"text", "4242"}, 2, "no control with id 4242"},
      {kCaption, {"msgbox"}, 2, "no message box"},
      {kCaption, {"combo-lines", Id(IDC_FILE)}, 2, "is not a ComboBox but a Edit"},
      {kCaption, {"click", Id(IDC_PORT)}, 2, "is not a Button but a ComboBox"},
      {kCaption, {"text"}, 3, "missing control id"},
      {kCaption, {"text", "abc"}, 3, "not a number"},
      {kCaption, {"frobnicate"}, 3, "unknown command: frobnicate"},
  };
  StartDialog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The caption differs between cases, so this calls the harness directly instead of Ask.
    InspectorResult r = wine().Inspect(c.caption, c.commands);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Describe();
    // Only "exists" on a missing window succeeds, printing "no" rather than failing.
    if (c.exitCode == 0) {
      EXPECT_THAT(r.lines, ElementsAre(c.message));
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace winetest
