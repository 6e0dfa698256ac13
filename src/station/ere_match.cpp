#include "station/ere_match.h"

#include <cstdint>
#include <string>

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

class EreMatch::Parser {
 public:
  Parser(const std::string& pattern, std::vector<Node>& nodes) : m_p(pattern), m_nodes(nodes) {}

  int Parse(std::string* error, int* groups) {
    const int root = Alternation();
    *groups = m_groups;
    if (m_error.empty() && m_at < m_p.size()) m_error = "unmatched )";
    if (!m_error.empty()) {
      *error = m_plainError ? m_error : "not an extended regular expression: " + m_error;
      return -1;
    }
    return root;
  }

 private:
  int Add(Node node) {
    m_nodes.push_back(std::move(node));
    return static_cast<int>(m_nodes.size()) - 1;
  }
  bool More() const { return m_at < m_p.size() && m_error.empty(); }

  int Alternation() {
    Node alt;
    alt.kind = Kind::Alt;
    alt.children.push_back(Concatenation());
    while (More() && m_p[m_at] == '|') {
      ++m_at;
      alt.children.push_back(Concatenation());
    }
    return alt.children.size() == 1 ? alt.children[0] : Add(std::move(alt));
  }

  int Concatenation() {
    Node cat;
    cat.kind = Kind::Concat;
    // A ) with no ( open is the character itself, as glibc takes it.
    while (More() && m_p[m_at] != '|' && !(m_p[m_at] == ')' && m_depth > 0)) cat.children.push_back(Repetition());
    return Add(std::move(cat));
  }

  int Repetition() {
    int node = Atom();
    while (More()) {
      const char c = m_p[m_at];
      int min = 0, max = -1;
      if (c == '*') {
        ++m_at;
      } else if (c == '+') {
        min = 1;
        ++m_at;
      } else if (c == '?') {
        max = 1;
        ++m_at;
      } else if (c == '{' && m_at + 1 < m_p.size() && IsDigit(m_p[m_at + 1])) {
        ++m_at;
        min = Number();
        max = min;
        if (More() && m_p[m_at] == ',') {
          ++m_at;
          max = More() && IsDigit(m_p[m_at]) ? Number() : -1;
        }
        if (!More() || m_p[m_at] != '}') {
          m_error = "unmatched {";
          return node;
        }
        ++m_at;
        if (max != -1 && max < min) {
          m_error = "invalid content of {}";
          return node;
        }
        if (min > 255 || max > 255) {
          m_error = "repetition count too large";
          return node;
        }
      } else {
        break;
      }
      Node repeat;
      repeat.kind = Kind::Repeat;
      repeat.children.push_back(node);
      repeat.min = min;
      repeat.max = max;
      node = Add(std::move(repeat));
    }
    return node;
  }

  int Number() {
    int value = 0;
    while (m_at < m_p.size() && IsDigit(m_p[m_at]) && value < 100000)
      value = value * 10 + (m_p[m_at++] - '0');
    return value;
  }

  int Atom() {
    const char c = m_p[m_at++];
    Node node;
    node.kind = Kind::Set;
    switch (c) {
      case '(': {
        if (m_depth >= kDeepestGroup) {
          m_error = "groups nested more than " + std::to_string(kDeepestGroup) + " deep";
          return Add(std::move(node));
        }
        Node group;
        group.kind = Kind::Group;
        group.min = ++m_groups;
        ++m_depth;
        group.children.push_back(Alternation());
        --m_depth;
        if (!More() || m_p[m_at] != ')') {
          if (m_error.empty()) m_error = "unmatched (";
          return group.children[0];
        }
        ++m_at;
        return Add(std::move(group));
      }
      case '^':
        node.kind = Kind::Begin;
        return Add(std::move(node));
      case '$':
        node.kind = Kind::End;
        return Add(std::move(node));
      case '.':
        node.set.set();
        node.set.reset('\n');
        return Add(std::move(node));
      case '[':
        Bracket(node.set);
        return Add(std::move(node));
      case '\\':
        if (m_at >= m_p.size()) {
          m_error = "trailing backslash";
          return Add(std::move(node));
        }
        if (IsDigit(m_p[m_at]) && m_p[m_at] != '0') {
          // The C library takes it and matches it by backtracking that can take hours on one
          // line; read as the digit it would mean something else here. So it means nothing.
          m_error = "back-references (\\1 to \\9) are not taken: they can make one line's match take hours";
          m_plainError = true;
          return Add(std::move(node));
        }
        node.set.set(static_cast<unsigned char>(m_p[m_at++]));
        return Add(std::move(node));
      case '*':
      case '+':
      case '?':
        // Nothing to repeat (the start of an expression, after ( or |): refused, as glibc does.
        m_error = "repetition-operator operand invalid";
        return Add(std::move(node));
      default:
        break;
    }
    node.set.set(static_cast<unsigned char>(c));
    return Add(std::move(node));
  }

  void Bracket(std::bitset<256>& set) {
    bool negate = false;
    if (m_at < m_p.size() && m_p[m_at] == '^') {
      negate = true;
      ++m_at;
    }
    bool firstChar = true;
    for (;;) {
      if (m_at >= m_p.size()) {
        m_error = "unmatched [";
        return;
      }
      unsigned char c = static_cast<unsigned char>(m_p[m_at]);
      if (c == ']' && !firstChar) {
        ++m_at;
        break;
      }
      firstChar = false;
      if (c == '[' && m_at + 1 < m_p.size() && m_p[m_at + 1] == ':') {
        const size_t end = m_p.find(":]", m_at + 2);
        if (end == std::string::npos) {
          m_error = "unmatched [";
          return;
        }
        if (!Class(m_p.substr(m_at + 2, end - m_at - 2), set)) {
          m_error = "invalid character class";
          return;
        }
        m_at = end + 2;
        continue;
      }
      ++m_at;
      if (m_at + 1 < m_p.size() && m_p[m_at] == '-' && m_p[m_at + 1] != ']') {
        const auto last = static_cast<unsigned char>(m_p[m_at + 1]);
        m_at += 2;
        if (last < c) {
          m_error = "invalid range end";
          return;
        }
        for (unsigned v = c; v <= last; ++v) set.set(v);
        continue;
      }
      set.set(c);
    }
    if (negate) {
      set.flip();
      set.reset('\n');
    }
  }

  // The "C" locale's classes, plain ASCII, by hand: the C runtime's is* functions are imports
  // the oldest Windows does not have, and the locale must not change what a pattern means.
  static bool Class(const std::string& name, std::bitset<256>& set) {
    auto upper = [](int c) { return c >= 'A' && c <= 'Z'; };
    auto lower = [](int c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](int c) { return c >= '0' && c <= '9'; };
    auto graph = [](int c) { return c > 0x20 && c < 0x7F; };
    auto alnum = [&](int c) { return upper(c) || lower(c) || digit(c); };
    bool known = true;
    for (int c = 0; c < 128 && known; ++c) {
      bool in = false;
      if (name == "alpha") in = upper(c) || lower(c);
      else if (name == "digit") in = digit(c);
      else if (name == "alnum") in = alnum(c);
      else if (name == "space") in = c == ' ' || (c >= '\t' && c <= '\r');
      else if (name == "upper") in = upper(c);
      else if (name == "lower") in = lower(c);
      else if (name == "punct") in = graph(c) && !alnum(c);
      else if (name == "print") in = graph(c) || c == ' ';
      else if (name == "graph") in = graph(c);
      else if (name == "cntrl") in = c < 0x20 || c == 0x7F;
      else if (name == "xdigit") in = digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      else if (name == "blank") in = c == ' ' || c == '\t';
      else known = false;
      if (in) set.set(static_cast<size_t>(c));
    }
    return known;
  }

  const std::string& m_p;
  std::vector<Node>& m_nodes;
  size_t m_at = 0;
  int m_depth = 0;   // groups open
  int m_groups = 0;  // groups begun
  std::string m_error;
  bool m_plainError = false;  // m_error is a sentence of its own, not a fault of syntax
};

// The tree becomes a program for a machine that follows every way through the pattern at once
// (Thompson's construction): no backtracking, so no exponential time, and no recursion over the
// text, whose lines may be long.
class EreMatch::Emitter {
 public:
  Emitter(const std::vector<Node>& nodes, std::vector<Op>& program) : m_nodes(nodes), m_program(program) {}
  bool Emit(int index) {
    const Node& node = m_nodes[static_cast<size_t>(index)];
    if (m_program.size() > kLargestProgram) return false;
    switch (node.kind) {
      case Kind::Set:
        m_program.push_back({OpKind::Set, index, 0});
        return true;
      case Kind::Begin:
        m_program.push_back({OpKind::Begin, 0, 0});
        return true;
      case Kind::End:
        m_program.push_back({OpKind::End, 0, 0});
        return true;
      case Kind::Concat:
        for (int child : node.children)
          if (!Emit(child)) return false;
        return true;
      case Kind::Alt: {
        // split L1, next; L1: a; jmp end; next: split L2, ...
        std::vector<size_t> jumps;
        for (size_t i = 0; i < node.children.size(); ++i) {
          size_t split = 0;
          const bool last = i + 1 == node.children.size();
          if (!last) {
            split = m_program.size();
            m_program.push_back({OpKind::Split, 0, 0});
            m_program[split].x = static_cast<int>(m_program.size());
          }
          if (!Emit(node.children[i])) return false;
          if (!last) {
            jumps.push_back(m_program.size());
            m_program.push_back({OpKind::Jump, 0, 0});
            m_program[split].y = static_cast<int>(m_program.size());
          }
        }
        for (size_t j : jumps) m_program[j].x = static_cast<int>(m_program.size());
        return true;
      }
      case Kind::Group:
        // Only the first group is ever read (the box id); the others cost nothing.
        if (node.min != 1) return Emit(node.children[0]);
        m_program.push_back({OpKind::Save, 0, 0});
        if (!Emit(node.children[0])) return false;
        m_program.push_back({OpKind::Save, 1, 0});
        return true;
      case Kind::Repeat: {
        const int child = node.children[0];
        for (int i = 0; i < node.min; ++i)
          if (!Emit(child)) return false;
        if (node.max == -1) {
          // loop: split body, out; body; jmp loop
          const size_t loop = m_program.size();
          m_program.push_back({OpKind::Split, 0, 0});
          m_program[loop].x = static_cast<int>(m_program.size());
          if (!Emit(child)) return false;
          m_program.push_back({OpKind::Jump, static_cast<int>(loop), 0});
          m_program[loop].y = static_cast<int>(m_program.size());
          return true;
        }
        std::vector<size_t> splits;
        for (int i = node.min; i < node.max; ++i) {
          splits.push_back(m_program.size());
          m_program.push_back({OpKind::Split, 0, 0});
          m_program[splits.back()].x = static_cast<int>(m_program.size());
          if (!Emit(child)) return false;
        }
        for (size_t sp : splits) m_program[sp].y = static_cast<int>(m_program.size());
        return true;
      }
    }
    return false;
  }

 private:
  const std::vector<Node>& m_nodes;
  std::vector<Op>& m_program;
};

bool EreMatch::Compile(const std::string& pattern, std::string* error) {
  m_nodes.clear();
  m_program.clear();
  m_groups = 0;
  Parser parser(pattern, m_nodes);
  const int root = parser.Parse(error, &m_groups);
  if (root < 0) return false;
  Emitter emitter(m_nodes, m_program);
  if (!emitter.Emit(root) || m_program.size() >= kLargestProgram) {
    *error = "the expression is too large once its repetitions are spelled out (at most " +
             std::to_string(kLargestProgram) + " steps); repeat less, or repeat with * and + instead of {m,n}";
    m_nodes.clear();
    m_program.clear();
    return false;
  }
  m_program.push_back({OpKind::Match, 0, 0});
  return true;
}

bool EreMatch::Search(const std::string& text) const {
  if (m_program.empty()) return false;
  const size_t size = m_program.size();
  std::vector<int> current, next, stack;
  // The step at which each instruction was last put on a list: once per step is enough.
  std::vector<size_t> mark(size, SIZE_MAX);
  // Follows jumps, splits and assertions from pc at position at; the instructions that consume a
  // character (or match) go on the list.
  auto add = [&](std::vector<int>& list, int pc, size_t at) {
    stack.push_back(pc);
    while (!stack.empty()) {
      const int op = stack.back();
      stack.pop_back();
      if (mark[static_cast<size_t>(op)] == at) continue;
      mark[static_cast<size_t>(op)] = at;
      const Op& o = m_program[static_cast<size_t>(op)];
      switch (o.kind) {
        case OpKind::Jump:
          stack.push_back(o.x);
          break;
        case OpKind::Split:
          stack.push_back(o.y);
          stack.push_back(o.x);
          break;
        case OpKind::Begin:
          if (at == 0) stack.push_back(op + 1);
          break;
        case OpKind::End:
          if (at == text.size()) stack.push_back(op + 1);
          break;
        case OpKind::Save:
          stack.push_back(op + 1);
          break;
        case OpKind::Set:
        case OpKind::Match:
          list.push_back(op);
          break;
      }
    }
  };
  for (size_t at = 0;; ++at) {
    // Unanchored: a match may begin at every position.
    add(current, 0, at);
    for (int pc : current)
      if (m_program[static_cast<size_t>(pc)].kind == OpKind::Match) return true;
    if (at == text.size()) return false;
    next.clear();
    const auto c = static_cast<unsigned char>(text[at]);
    for (int pc : current) {
      const Op& o = m_program[static_cast<size_t>(pc)];
      if (o.kind == OpKind::Set && m_nodes[static_cast<size_t>(o.x)].set.test(c)) add(next, pc + 1, at + 1);
    }
    current.swap(next);
  }
}

// The same machine with its ways kept in order of preference (Pike's): each way carries where its
// match began and where it saw the first group begin and end. The first way in order to reach the
// end wins, and every way after it is dropped, so the answer is the leftmost match as written.
bool EreMatch::Find(const std::string& text, std::string* group) const {
  group->clear();
  if (m_program.empty()) return false;
  constexpr size_t kUnset = SIZE_MAX;
  struct Way {
    int pc;
    size_t begin, end;  // the first group's, kUnset until seen
  };
  std::vector<Way> current, next, stack;
  std::vector<size_t> mark(m_program.size(), SIZE_MAX);
  auto add = [&](std::vector<Way>& list, Way way, size_t at) {
    stack.push_back(way);
    while (!stack.empty()) {
      Way w = stack.back();
      stack.pop_back();
      if (mark[static_cast<size_t>(w.pc)] == at) continue;
      mark[static_cast<size_t>(w.pc)] = at;
      const Op& o = m_program[static_cast<size_t>(w.pc)];
      switch (o.kind) {
        case OpKind::Jump:
          stack.push_back({o.x, w.begin, w.end});
          break;
        case OpKind::Split:
          // The preferred way goes on top, so that all it leads to is listed first.
          stack.push_back({o.y, w.begin, w.end});
          stack.push_back({o.x, w.begin, w.end});
          break;
        case OpKind::Begin:
          if (at == 0) stack.push_back({w.pc + 1, w.begin, w.end});
          break;
        case OpKind::End:
          if (at == text.size()) stack.push_back({w.pc + 1, w.begin, w.end});
          break;
        case OpKind::Save:
          if (o.x == 0) stack.push_back({w.pc + 1, at, kUnset});
          else stack.push_back({w.pc + 1, w.begin, at});
          break;
        case OpKind::Set:
        case OpKind::Match:
          list.push_back(w);
          break;
      }
    }
  };
  bool found = false;
  Way best{0, kUnset, kUnset};
  for (size_t at = 0;; ++at) {
    // A match that begins further right is wanted only while none has been found.
    if (!found) add(current, {0, kUnset, kUnset}, at);
    next.clear();
    for (const Way& w : current) {
      const Op& o = m_program[static_cast<size_t>(w.pc)];
      if (o.kind == OpKind::Match) {
        found = true;
        best = w;
        break;  // the ways after this one are less preferred
      }
      if (at < text.size() && m_nodes[static_cast<size_t>(o.x)].set.test(static_cast<unsigned char>(text[at])))
        add(next, {w.pc + 1, w.begin, w.end}, at + 1);
    }
    if (at == text.size() || (found && next.empty())) break;
    current.swap(next);
  }
  if (found && best.begin != kUnset && best.end != kUnset && best.end > best.begin)
    *group = text.substr(best.begin, best.end - best.begin);
  return found;
}
