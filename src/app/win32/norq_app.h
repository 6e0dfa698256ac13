// The Windows program's start: COM in name only (an application identifier registered on
// RegServer, removed on UnregServer), the embedding start that shows no window, and the one
// modal run of the main dialog.
#pragma once
#include "platform/types.h"

class CNorqModule {
 public:
  // The count of what keeps the application alive; nothing in the program ever takes it.
  LONG Lock();
  LONG Unlock();
  LONG LockCount() const { return m_nLocks; }

 private:
  LONG m_nLocks = 0;
};

class CNorqApp {
 public:
  explicit CNorqApp(HINSTANCE instance) : m_hInstance(instance) {}
  virtual ~CNorqApp() = default;

  BOOL InitInstance();
  BOOL InitComServer();
  int ExitInstance();
  // The message loop of a start by COM: runs until the process is ended from outside.
  int Run();

  BOOL m_bComReady = FALSE;

 private:
  bool ApplyScript(bool bRegister);

  HINSTANCE m_hInstance;
  bool m_bEmbedded = false;
};
