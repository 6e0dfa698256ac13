// A POSIX extended regular expression matched anywhere in a line, for --expect-boot-regex and
// --box-id-regex on every system: one grammar for norq and the Windows programs, and a match in
// time linear in the line with a program of bounded size, however the pattern nests. The C
// library's matcher backtracks (seconds to hours on one boot line) and the standard library's
// std::regex pulls in C runtime functions that the oldest Windows lacks; the tests hold this one
// to the C library's answers. Literals, ., bracket expressions (ranges, negation, [:classes:]),
// ^ $, groups, | and the quantifiers * + ? {m} {m,} {m,n}; a backslash makes the next character
// literal. A back-reference (\1 to \9) is refused: no linear matcher can have it.
#pragma once
#include <bitset>
#include <string>
#include <vector>

class EreMatch {
 public:
  // false with *error set when the pattern is no extended regular expression.
  bool Compile(const std::string& pattern, std::string* error);
  // Whether some part of text matches: in time linear in the text, however the pattern nests.
  bool Search(const std::string& text) const;
  // The leftmost match's first group (alternatives and repetitions taken in the order written,
  // a repetition as often as it can): true with *group set when text matches, *group empty when
  // that group took part in no match or matched nothing. Linear in the text too.
  bool Find(const std::string& text, std::string* group) const;
  // The number of groups, ( ... ), in the pattern.
  int Groups() const { return m_groups; }

  // The most instructions a pattern may become once its repetitions are spelled out: each
  // character of a line costs at most this many steps, so a line of a few kilobytes is matched
  // in milliseconds whatever the pattern.
  static constexpr size_t kLargestProgram = 2000;
  // Groups nest at most this deep: the parser follows them by recursion.
  static constexpr int kDeepestGroup = 100;
 private:
  enum class Kind { Set, Begin, End, Concat, Alt, Repeat, Group };
  struct Node {
    Kind kind = Kind::Concat;
    std::bitset<256> set;       // Set
    std::vector<int> children;  // Concat, Alt; Repeat, Group: one
    int min = 0, max = -1;      // Repeat; -1: no limit. Group: min is its number, from 1
  };
  enum class OpKind { Set, Begin, End, Split, Jump, Save, Match };
  struct Op {
    OpKind kind;
    int x, y;  // Set: its node; Split: both ways on; Jump: where to; Save: 0 the group's start, 1 its end
  };
  class Parser;
  class Emitter;
  std::vector<Node> m_nodes;
  std::vector<Op> m_program;
  int m_groups = 0;
};
