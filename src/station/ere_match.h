// A POSIX extended regular expression matched anywhere in a line, for --expect-boot-regex on
// Windows: the standard library's std::regex would pull in C runtime functions that the oldest
// Windows the command runs on does not have. Linux uses the C library's regcomp; the tests hold
// this one to it. Literals, ., bracket expressions (ranges, negation, [:classes:]), ^ $, groups,
// | and the quantifiers * + ? {m} {m,} {m,n}; a backslash makes the next character literal.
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

 private:
  enum class Kind { Set, Begin, End, Concat, Alt, Repeat };
  struct Node {
    Kind kind = Kind::Concat;
    std::bitset<256> set;       // Set
    std::vector<int> children;  // Concat, Alt; Repeat: one
    int min = 0, max = -1;      // Repeat; -1: no limit
  };
  enum class OpKind { Set, Begin, End, Split, Jump, Match };
  struct Op {
    OpKind kind;
    int x, y;  // Set: its node; Split: both ways on; Jump: where to
  };
  class Parser;
  class Emitter;
  std::vector<Node> m_nodes;
  std::vector<Op> m_program;
};
