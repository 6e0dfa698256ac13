// A small terminal for tests: what a program's output looks like on a screen of a given width.
// It interprets what a terminal does with text: printable characters (wrapping at the width, as a
// terminal with automatic margins does), \r, \n, \b, ESC[K / ESC[2K, ESC[J, and cursor up and down
// (ESC[nA, ESC[nB); other escape sequences are taken off and ignored. Lines that scroll off the
// top are kept, so that copies of a picture that was not redrawn in place can be counted.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

class Screen {
 public:
  Screen(int width, int height) : m_width(width), m_height(height), m_rows(static_cast<size_t>(height)) {}

  void Feed(const std::string& bytes) {
    for (char c : bytes) Put(static_cast<unsigned char>(c));
  }

  // Everything that was ever on a line: the scrolled-off lines, then the screen's, trailing
  // spaces and empty lines at the bottom left out.
  std::vector<std::string> AllLines() const {
    std::vector<std::string> lines = m_history;
    for (const std::string& row : m_rows) lines.push_back(Trimmed(row));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // The screen's rows only.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const std::string& row : m_rows) rows.push_back(Trimmed(row));
    return rows;
  }
  // The rows that were continued on the next one because the text did not fit, as they were then.
  const std::vector<std::string>& WrappedRows() const { return m_wrapped; }
  // How often the cursor was asked to go above the screen's top (a picture taller than the screen).
  int ClampedMoves() const { return m_clamped; }

 private:
  static std::string Trimmed(const std::string& row) {
    const size_t end = row.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : row.substr(0, end + 1);
  }
  std::string& Row() {
    std::string& row = m_rows[static_cast<size_t>(m_row)];
    if (row.size() < static_cast<size_t>(m_width)) row.resize(static_cast<size_t>(m_width), ' ');
    return row;
  }
  void LineFeed() {
    if (m_row + 1 < m_height) {
      ++m_row;
      return;
    }
    m_history.push_back(Trimmed(m_rows.front()));
    m_rows.erase(m_rows.begin());
    m_rows.emplace_back();
  }
  void Put(unsigned char c) {
    if (m_escape) return Escape(c);
    switch (c) {
      case 0x1B:
        m_escape = true;
        m_sequence.clear();
        return;
      case '\r':
        m_col = 0;
        m_pendingWrap = false;
        return;
      case '\n':
        m_pendingWrap = false;
        LineFeed();
        return;
      case '\b':
        if (m_col > 0) --m_col;
        m_pendingWrap = false;
        return;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) return;
    if (m_pendingWrap) {
      m_wrapped.push_back(Row());
      m_pendingWrap = false;
      m_col = 0;
      LineFeed();
    }
    Row()[static_cast<size_t>(m_col)] = static_cast<char>(c);
    // The last column: the cursor stays, and the next character goes to the next line.
    if (m_col + 1 < m_width)
      ++m_col;
    else
      m_pendingWrap = true;
  }
  void Escape(unsigned char c) {
    if (m_sequence.empty() && c != '[') {  // ESC followed by one character: nothing we model
      m_escape = false;
      return;
    }
    m_sequence += static_cast<char>(c);
    if (m_sequence.size() == 1 || (c >= 0x20 && c < 0x40)) return;  // parameters go on
    m_escape = false;
    const std::string params = m_sequence.substr(1, m_sequence.size() - 2);
    const int n = params.empty() || params.find_first_not_of("0123456789") != std::string::npos ? -1 : std::stoi(params);
    m_pendingWrap = false;
    switch (c) {
      case 'A': {
        const int up = n < 1 ? 1 : n;
        if (m_row - up < 0) ++m_clamped;
        m_row = std::max(0, m_row - up);
        break;
      }
      case 'B':
        m_row = std::min(m_height - 1, m_row + (n < 1 ? 1 : n));
        break;
      case 'K': {
        std::string& row = Row();
        if (n == 2)
          row.assign(static_cast<size_t>(m_width), ' ');
        else
          std::fill(row.begin() + m_col, row.end(), ' ');
        break;
      }
      case 'J': {
        std::fill(Row().begin() + m_col, Row().end(), ' ');
        for (int r = m_row + 1; r < m_height; ++r) m_rows[static_cast<size_t>(r)].clear();
        break;
      }
      default:
        break;  // colours and the like change no text
    }
  }

  const int m_width, m_height;
  std::vector<std::string> m_rows;
  std::vector<std::string> m_history;
  int m_row = 0, m_col = 0;
  bool m_pendingWrap = false;
  bool m_escape = false;
  std::string m_sequence;
  std::vector<std::string> m_wrapped;
  int m_clamped = 0;
};
