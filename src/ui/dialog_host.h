// What the dialog's logic asks of the window it lives in. The logic owns the state and decides;
// a host draws: the Win32 dialog, the console of the norq command, or a recorder in tests.
#pragma once
#include <functional>
#include <string>

#include "platform/types.h"
#include "platform/serinfo.h"

class DialogHost {
 public:
  virtual ~DialogHost() = default;

  virtual void SetControlText(int id, const std::string& text) = 0;
  virtual void EnableControl(int id, bool enable) = 0;
  virtual void SetProgressRange(int low, int high) = 0;
  virtual void SetProgressPos(int pos) = 0;

  // The port box, with the Windows combo box's rules (CB_SELECTSTRING: the first line after
  // start that begins with text, ignoring case, wrapping round; -1 when none).
  virtual void ComboInsert(int index, const std::string& text, const SSerInfo* data) = 0;
  virtual int ComboGetCurSel() = 0;
  virtual void ComboSetCurSel(int index) = 0;
  virtual int ComboSelectString(int start, const std::string& text) = 0;
  virtual std::string ComboGetText(int index) = 0;
  virtual const SSerInfo* ComboGetItemData(int index) = 0;

  virtual void StartTimer(UINT_PTR id, UINT periodMs) = 0;
  virtual void StopTimer(UINT_PTR id) = 0;
  virtual void ShowMessageBox(const std::string& text, const std::string& caption, UINT type) = 0;

  // Window decorations that only a real window has.
  virtual void SetIcons() {}
  virtual void AcceptFiles() {}
  // The open-file dialog: true with the chosen full path, false when cancelled.
  virtual bool ChooseFile(const std::string& initialName, std::string* chosen) {
    (void)initialName;
    (void)chosen;
    return false;
  }

  // Called on the worker: the user-interface thread carries out msg through the dialog's
  // OnWorkerMessage and the call returns its result (a blocking SendMessage on Windows).
  virtual LRESULT SendToUi(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  // Called on the user-interface thread: keeps carrying out SendToUi calls until done() holds.
  virtual void ServeUntil(const std::function<bool()>& done) = 0;
  // A line for whoever started the program, when it ends on its own without a box (a script reads
  // it; Windows: the standard error handle it was given, if any).
  virtual void TellCaller(const std::string& line) { (void)line; }
  // The process is to end with this code (Windows: at once; other hosts end their loop).
  virtual void EndProcess(int code) = 0;
};
