// What every host without a window shares (the norq command's console, each port of the
// production line, the tests' host): the dialog's calls carried out on a UiLoop of its own, and a
// port list kept as a combo box would keep it. Controls that only a window
// has (enabling, the progress range) change nothing here.
#pragma once
#include "ui/combo_model.h"
#include "ui/dialog_host.h"
#include "ui/ui_loop.h"

class WindowlessHost : public DialogHost {
 public:
  UiLoop& Loop() { return m_loop; }

  void EnableControl(int, bool) override {}
  void SetProgressRange(int, int) override {}
  void ComboInsert(int index, const std::string& text, const SSerInfo* data) override { m_combo.Insert(index, text, data); }
  int ComboGetCurSel() override { return m_combo.GetCurSel(); }
  void ComboSetCurSel(int index) override { m_combo.SetCurSel(index); }
  int ComboSelectString(int start, const std::string& text) override { return m_combo.SelectString(start, text); }
  std::string ComboGetText(int index) override { return m_combo.GetText(index); }
  const SSerInfo* ComboGetItemData(int index) override { return m_combo.GetItemData(index); }
  void StartTimer(UINT_PTR id, UINT periodMs) override { m_loop.StartTimer(id, periodMs); }
  void StopTimer(UINT_PTR id) override { m_loop.StopTimer(id); }
  LRESULT SendToUi(UINT msg, WPARAM wParam, LPARAM lParam) override { return m_loop.Send(msg, wParam, lParam); }
  void ServeUntil(const std::function<bool()>& done) override { m_loop.ServeUntil(done); }

 protected:
  // automaticTimers: the loop fires started timers itself; otherwise the tests tick them.
  explicit WindowlessHost(bool automaticTimers = true) : m_loop(automaticTimers) {}

  UiLoop m_loop;
  ComboModel m_combo;
};
