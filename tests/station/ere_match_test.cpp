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

// The box id: the first group of the leftmost match, as the C library finds it for the patterns a
// plant writes (where taking alternatives in order and repetitions as long as they can agrees
// with POSIX's longest match).
TEST(EreMatch, FindsTheFirstGroupWhereTheLibraryDoes) {
  const std::vector<std::string> lines = {
      "Serial number: SN-00427",
      "serial: none; Serial number: AB12 rest",
      "MAC 00:1A:2B:3C:4D:5E  hw rev 3",
      "Serial number:",
      "nothing here",
      "id=42 id=43",
  };
  const std::vector<std::string> patterns = {
      "Serial number: ([A-Z0-9-]+)",
      "Serial number: ([A-Z0-9-]*)",
      "^Serial number: (.*)$",
      "MAC (([0-9A-F]{2}:){5}[0-9A-F]{2})",
      "id=([0-9]+)",
      "(id|Serial)",
      "x?(y)?",
      "hw rev ([0-9])|Serial number: ([A-Z]+)",
  };
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE("pattern " + pattern);
    EreMatch mine;
    std::string error;
    ASSERT_TRUE(mine.Compile(pattern, &error)) << error;
    regex_t re;
    ASSERT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED), 0);
    for (const std::string& line : lines) {
      SCOPED_TRACE("line " + line);
      regmatch_t m[2];
      const bool theirs = regexec(&re, line.c_str(), 2, m, 0) == 0;
      std::string group;
      EXPECT_EQ(mine.Find(line, &group), theirs);
      if (theirs && m[1].rm_so >= 0) {
        EXPECT_EQ(group, line.substr(static_cast<size_t>(m[1].rm_so), static_cast<size_t>(m[1].rm_eo - m[1].rm_so)));
      } else {
        EXPECT_EQ(group, "");
      }
    }
    regfree(&re);
  }
}

// Expressions whose match or compile has no bound elsewhere (the C library took seconds on one
// line, or gigabytes to compile) are refused here, at once, with a reason; the size bound still
// leaves room for what a plant writes.
TEST(EreMatch, RefusesWhatCannotBeMatchedInBoundedTime) {
  const struct {
    std::string pattern;
    const char* said;  // nullptr: taken
  } cases[] = {
      {"(a*)*\\1z", "back-references"},
      {"^(Start)ing \\1$", "back-references"},
      {"((a{1,200}){1,200}){1,200}b", "too large"},
      {"x{1,32767}{1,32767}", "repetition count too large"},
      {"(.{1,255}){1,100}z", "too large"},
      {std::string(150, '(') + "a" + std::string(150, ')'), "nested more than"},
      {std::string(200000, '('), "nested more than"},
      {"[\\1]x", nullptr},
      {"\\\\1", nullptr},
      {"Serial: ([A-Z0-9]{1,255})", nullptr},
      {"^.{0,255}.{0,255}.{0,255}$", nullptr},
      {std::string(99, '(') + "a" + std::string(99, ')'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 60));
    EreMatch m;
    std::string error;
    const bool taken = m.Compile(c.pattern, &error);
    if (!c.said) {
      EXPECT_TRUE(taken) << error;
      continue;
    }
    EXPECT_FALSE(taken);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
}

TEST(EreMatch, FindOverALongLineTakesLinearTime) {
  EreMatch nested;
  std::string error;
  ASSERT_TRUE(nested.Compile("^(a|a?)+(a*)*b", &error)) << error;
  std::string group;
  EXPECT_FALSE(nested.Find(std::string(4096, 'a'), &group));
  ASSERT_TRUE(nested.Compile("(a+)+b", &error)) << error;
  EXPECT_TRUE(nested.Find(std::string(4096, 'a') + "b", &group));
  EXPECT_EQ(group, std::string(4096, 'a'));
}
