/*
 * Keeps the port box's lines and selection in memory, following the combo box's rules for
 * inserting, prefix search and out-of-range indexes.
 */
#include "ui/combo_model.h"

#include <cctype>

void ComboModel::Insert(int index, const std::string& text, const SSerInfo* data) {
  // An index past either end appends: Insert(-1, ...) on three lines puts the new one at 3.
  if (index < 0 || index > Count()) index = Count();
  m_lines.insert(m_lines.begin() + index, Line{text, data});
  // The selected line shifts down so it stays selected; no selection (-1) stays -1.
  if (m_sel >= index) ++m_sel;
}

int ComboModel::SelectString(int start, const std::string& text) {
  const int n = Count();
  if (n == 0) return -1;
  auto matches = [&](const std::string& line) {
    if (line.size() < text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(text[i])))
        return false;
    return true;
  };
  // With start 2 of 4 lines the search order is 3, 0, 1, 2.
  if (start < -1 || start >= n) start = -1;
  for (int k = 1; k <= n; ++k) {
    int i = (start + k) % n;
    if (matches(m_lines[i].text)) {
      m_sel = i;
      return i;
    }
  }
  return -1;
}

std::string ComboModel::GetText(int index) const {
  return index >= 0 && index < Count() ? m_lines[index].text : std::string();
}

const SSerInfo* ComboModel::GetItemData(int index) const {
  return index >= 0 && index < Count() ? m_lines[index].data : nullptr;
}
