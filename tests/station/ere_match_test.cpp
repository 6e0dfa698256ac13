// The regular expressions norqcli.exe matches boot lines with, held to the C library's own POSIX
// extended expressions (regcomp/regexec) on the same patterns and lines: where one matches, the
// other must, and a pattern one refuses the other refuses too.
#include <gtest/gtest.h>
#include <regex.h>

#include <string>
#include <vector>

#include "station/ere_match.h"

namespace {

bool Posix(const std::string& pattern, const std::string& text, bool* compiled) {
  regex_t re;
  *compiled = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
  if (!*compiled) return false;
  const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

}  // namespace

TEST(EreMatch, MatchesAsThePosixLibraryDoes) {
  const std::vector<std::string> lines = {
      "",
      "Starting kernel ...",
      "[    0.000000] Linux version 2.6.34 (boxsim)",
      "\x1b[1;32mStarting application ...\x1b[0m",
      "Tuner 1: locked\tTuner 2: idle",
      "box login: ",
      "Kernel panic - not syncing: VFS: Unable to mount root fs",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
      "version=1.22.333 build 4",
      "ABC abc 123 _-+",
      "a|b (c) {d} [e] \\f",
  };
  const std::vector<std::string> patterns = {
      "Starting",
      "^Starting",
      "^Start.*\\.\\.\\.$",
      "kernel|application",
      "^(Starting|Kernel) (kernel|panic)",
      "\\[ +[0-9.]+\\] Linux version [0-9]+\\.[0-9]+",
      "[[:digit:]]{1,3}\\.[[:digit:]]{2}\\.[0-9]{3}",
      "version=[0-9]+(\\.[0-9]+){2}",
      "login: $",
      "[^a-z ]{3}",
      "[[:upper:]][[:lower:]]+ [0-9]:",
      "(a*)*b",
      "(a|aa)+$",
      "^(a?){20}a{20}",
      "x?y?z?$",
      "^$",
      "\\(c\\)",
      "\\{d\\}",
      "[]a]",
      "[a-]",
      "[a-a]+b",
      "^[S-S]tart",
      "tab\\t?",
      "Tuner [12]: (locked|idle)\tTuner",
      "b{2,}",
      "a{3}b",
      "^.{5,10}$",
      "\\\\f",
      "*Start",
      "Start)",
      // Refused by both.
      "(Start",
      "[abc",
      "a{2,1}",
      "[z-a]",
      "[[:nosuch:]]",
      "x\\",
  };
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE("pattern " + pattern);
    EreMatch mine;
    std::string error;
    const bool compiled = mine.Compile(pattern, &error);
    bool posixCompiled = false;
    Posix(pattern, "", &posixCompiled);
    ASSERT_EQ(compiled, posixCompiled) << error;
    if (!compiled) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    for (const std::string& line : lines) {
      SCOPED_TRACE("line " + line);
      bool ignored = false;
      EXPECT_EQ(mine.Search(line), Posix(pattern, line, &ignored));
    }
  }
}

TEST(EreMatch, NestedRepetitionOverALongLineTakesLinearTime) {
  // A backtracking matcher takes exponential time here; this one must answer at once.
  EreMatch nested;
  std::string error;
  ASSERT_TRUE(nested.Compile("^(a+)+$", &error)) << error;
  const std::string line = std::string(4096, 'a') + "!";
  EXPECT_FALSE(nested.Search(line));
  EXPECT_TRUE(nested.Search(std::string(4096, 'a')));
}
