// The real window: the dialog template run as a modal dialog, its controls, timers, drag and
// drop and the open-file dialog, driving CNorqDlg.
#pragma once
#include <memory>
#include <string>

#include "ui/dialog_host.h"
#include "ui/dialog_services.h"

class CNorqDlg;

class Win32DialogHost : public DialogHost {
 public:
  Win32DialogHost(HINSTANCE instance, std::string path, DialogServices services);
  ~Win32DialogHost() override;

  // Creates the dialog and runs it until it ends; returns IDCANCEL (the only way it ends).
  INT_PTR DoModal();
  CNorqDlg& Dlg() { return *m_dlg; }
  HWND Window() const { return m_hwnd; }

  void SetControlText(int id, const std::string& text) override;
  void EnableControl(int id, bool enable) override;
  void SetProgressRange(int low, int high) override;
  void SetProgressPos(int pos) override;
  void ComboInsert(int index, const std::string& text, const SSerInfo* data) override;
  int ComboGetCurSel() override;
  void ComboSetCurSel(int index) override;
  int ComboSelectString(int start, const std::string& text) override;
  std::string ComboGetText(int index) override;
  const SSerInfo* ComboGetItemData(int index) override;
  void StartTimer(UINT_PTR id, UINT periodMs) override;
  void StopTimer(UINT_PTR id) override;
  void ShowMessageBox(const std::string& text, const std::string& caption, UINT type) override;
  void SetIcons() override;
  void AcceptFiles() override;
  bool ChooseFile(const std::string& initialName, std::string* chosen) override;
  LRESULT SendToUi(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void ServeUntil(const std::function<bool()>& done) override;
  void TellCaller(const std::string& line) override;
  void EndProcess(int code) override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  bool PreTranslateMessage(MSG* msg);
  void OnPaint();
  void EndDialog(INT_PTR result);

  HINSTANCE m_instance;
  HWND m_hwnd = nullptr;
  HICON m_hIcon = nullptr;
  HICON m_hSmallIcon = nullptr;
  bool m_initialised = false;  // WM_INITDIALOG has run: the dialog is never made twice
  bool m_ended = false;
  INT_PTR m_result = IDCANCEL;
  std::unique_ptr<CNorqDlg> m_dlg;
};
