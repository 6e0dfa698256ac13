// What a command line makes of the program: the switch scan, the runtime's argument splitting
// and the decision built on both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/startup.h"

namespace {

TEST(ScanSwitchTest, FindsTheFirstByteOfTheTextThatIsInTheSet) {
  struct Case {
    const char* text;
    const char* set;
    int after;  // offset of the result, -1 for NULL
  };
  const Case cases[] = {
      {"Norq.exe /x", "-/", 10},
      {"a-b/c", "/-", 2},  // the text's order counts, not the set's
      {"ab-", "-/", 3},    // a switch character at the very end: the empty rest, not NULL
      {"abc", "-/", -1},
      {"", "-/", -1},
      {"a-b", "", -1},
  };
  for (const Case& c : cases) {
    const char* result = ScanSwitch(c.text, c.set);
    if (c.after < 0) {
      EXPECT_EQ(nullptr, result) << c.text;
    } else {
      EXPECT_EQ(c.text + c.after, result) << c.text;
    }
  }
  EXPECT_EQ(nullptr, ScanSwitch(nullptr, "-/"));
}

TEST(SplitCommandLineTest, FollowsTheWindowsRuntimeRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\Norq.exe\" x", {"C:\\Program Files\\Norq.exe", "x"}},
      {"C:\\dir\\prog.exe x", {"C:\\dir\\prog.exe", "x"}},
      {"\"prog with space\"rest", {"prog with space", "rest"}},
      {"prog \"a b c\" d e", {"prog", "a b c", "d", "e"}},
      {"prog \"ab\\\"c\" \"\\\\\" d", {"prog", "ab\"c", "\\", "d"}},
      {"prog a\\\\\\b d\"e f\"g h", {"prog", "a\\\\\\b", "de fg", "h"}},
      {"prog a\\\\\\\"b c d", {"prog", "a\\\"b", "c", "d"}},
      {"prog a\\\\\\\\\"b c\" d e", {"prog", "a\\\\b c", "d", "e"}},
      {"prog a\"b\"\" c d", {"prog", "ab\"", "c", "d"}},  // "" in a group ends it (msvcrt)
      {"prog \"\" x", {"prog", "", "x"}},
      {"prog \t a\t\tb ", {"prog", "a", "b"}},
      {"prog C:\\path\\ \"C:\\quoted\\\\\"", {"prog", "C:\\path\\", "C:\\quoted\\"}},
      {"prog \"open to the end", {"prog", "open to the end"}},
      {"\"open program", {"open program"}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.args, SplitCommandLine(c.line)) << c.line;
}

TEST(DecideStartTest, SwitchesCountOnlyWhereTheProgramLooksForThem) {
  struct Case {
    const char* line;
    EStart start;
    const char* path;
  };
  const Case cases[] = {
      {"Norq.exe /RegServer", EStart::RegServer, ""},
      {"Norq.exe -regserver", EStart::RegServer, ""},
      {"\"C:\\Program Files\\Norq\\Norq.exe\" /REGSERVER", EStart::RegServer, ""},
      {"Norq.exe\t/RegServer", EStart::RegServer, ""},
      {"Norq.exe /UnregServer", EStart::UnregServer, ""},
      {"Norq.exe -UNREGSERVER", EStart::UnregServer, ""},
      {"Norq.exe /Embedding /RegServer", EStart::RegServer, ""},
      // Only the whole rest of the line counts: anything after the switch, even a blank,
      // turns it into a path.
      {"Norq.exe /RegServer x", EStart::Dialog, "/RegServer"},
      {"Norq.exe /RegServer ", EStart::Dialog, "/RegServer"},
      {"Norq.exe \"/RegServer\"", EStart::Dialog, "/RegServer"},
      {"Norq.exe /RegServerX", EStart::Dialog, "/RegServerX"},
      // A '-' in the program's own path starts a token that does not match ...
      {"C:\\x-tools\\Norq.exe /RegServer", EStart::RegServer, ""},
      {"C:\\x-tools\\Norq.exe", EStart::Dialog, ""},
      // ... unless the rest of the line happens to be a switch: the scan includes the path.
      {"C:\\bin\\-RegServer", EStart::RegServer, ""},
      {"Norq.exe /Embedding", EStart::Embedded, ""},
      {"Norq.exe -automation", EStart::Embedded, ""},
      {"Norq.exe image.ird -EMBEDDING", EStart::Embedded, ""},
      {"Norq.exe \"/embedding\"", EStart::Embedded, ""},
      {"Norq.exe --Embedding", EStart::Dialog, "--Embedding"},
      {"Norq.exe /Embedding1", EStart::Dialog, "/Embedding1"},
      {"Norq.exe", EStart::Dialog, ""},
      {"Norq.exe   ", EStart::Dialog, ""},
      {"\"C:\\My Files\\Norq.exe\" \"C:\\Images\\box one.ird\" second.ird", EStart::Dialog,
       "C:\\Images\\box one.ird"},
      {"Norq.exe -x", EStart::Dialog, "-x"},
      {"Norq.exe /tmp/image.ird", EStart::Dialog, "/tmp/image.ird"},
  };
  for (const Case& c : cases) {
    const SStartDecision decision = DecideStart(c.line);
    EXPECT_EQ(c.start, decision.eStart) << c.line;
    EXPECT_EQ(c.path, decision.strPath) << c.line;
  }
  EXPECT_EQ(EStart::Dialog, DecideStart(nullptr).eStart);
}

}  // namespace
