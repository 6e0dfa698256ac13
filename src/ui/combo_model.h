// The port box without a window: lines with item data and a selection, with the selection
// rules of the Windows combo box.
#pragma once
#include <string>
#include <vector>

#include "platform/serinfo.h"

class ComboModel {
 public:
  void Insert(int index, const std::string& text, const SSerInfo* data);
  int GetCurSel() const { return m_sel; }
  void SetCurSel(int index) { m_sel = index >= 0 && index < Count() ? index : -1; }
  // The first line after start whose text begins with text, ignoring case, searching to the end
  // and then from the top; selects and returns it, or returns -1 and leaves the selection.
  int SelectString(int start, const std::string& text);
  std::string GetText(int index) const;
  const SSerInfo* GetItemData(int index) const;
  int Count() const { return static_cast<int>(m_lines.size()); }

 private:
  struct Line {
    std::string text;
    const SSerInfo* data;
  };
  std::vector<Line> m_lines;
  int m_sel = -1;
};
