#include "app/win32/norq_app.h"

#include <commctrl.h>
#include <objbase.h>

#include <cstdlib>

#include "app/appid_script.h"
#include "app/output_guard.h"
#include "app/registrar.h"
#include "app/startup.h"
#include "link/frame_trace.h"
#include "platform/registry.h"
#include "ports/discovery.h"
#include "ui/registry_settings.h"
#include "ui/win32/win32_host.h"

namespace {

// COM is loaded at run time: Windows 95 without its DCOM update has no CoInitializeEx, and the
// program must still start there (it then joins COM the older way).
struct ComApi {
  HMODULE ole = nullptr;
  HRESULT(WINAPI* initEx)(LPVOID, DWORD) = nullptr;
  HRESULT(WINAPI* init)(LPVOID) = nullptr;
  void(WINAPI* uninit)() = nullptr;

  ComApi() {
    ole = LoadLibraryA("ole32.dll");
    if (!ole) return;
    initEx = reinterpret_cast<decltype(initEx)>(reinterpret_cast<void*>(GetProcAddress(ole, "CoInitializeEx")));
    init = reinterpret_cast<decltype(init)>(reinterpret_cast<void*>(GetProcAddress(ole, "CoInitialize")));
    uninit = reinterpret_cast<decltype(uninit)>(reinterpret_cast<void*>(GetProcAddress(ole, "CoUninitialize")));
  }
  HRESULT Initialize() const {
    if (initEx) return initEx(nullptr, COINIT_MULTITHREADED);
    if (init) return init(nullptr);
    return E_FAIL;
  }
  void Uninitialize() const {
    if (uninit) uninit();
  }
};

const ComApi& Com() {
  static ComApi api;
  return api;
}


// The registry script as the program's resource carries it; the built-in copy when the
// resource cannot be had.
std::string_view ScriptText(HINSTANCE instance) {
  HRSRC res = FindResourceA(instance, MAKEINTRESOURCEA(IDR_APPID_SCRIPT), "REGISTRY");
  HGLOBAL data = res ? LoadResource(instance, res) : nullptr;
  const char* bytes = data ? static_cast<const char*>(LockResource(data)) : nullptr;
  if (!bytes) return AppIdScript();
  return std::string_view(bytes, SizeofResource(instance, res));
}

}  // namespace

LONG CNorqModule::Lock() {
  InterlockedIncrement(&m_nLocks);
  return 1;
}

LONG CNorqModule::Unlock() {
  InterlockedDecrement(&m_nLocks);
  return 0;
}

bool CNorqApp::ApplyScript(bool bRegister) {
  return UpdateRegistryFromScript(ScriptText(m_hInstance), bRegister, platform::RealRegistry()) == ERROR_SUCCESS;
}

BOOL CNorqApp::InitComServer() {
  m_bComReady = TRUE;
  if (FAILED(Com().Initialize())) {
    m_bComReady = FALSE;
    return FALSE;
  }
  const SStartDecision decision = DecideStart(GetCommandLineA());
  if (decision.eStart == EStart::RegServer || decision.eStart == EStart::UnregServer) {
    // Results are not reported: a failed registration ends the process like a successful one.
    ApplyScript(decision.eStart == EStart::RegServer);
    m_bComReady = FALSE;
    Com().Uninitialize();
    return FALSE;
  }
  m_bEmbedded = decision.eStart == EStart::Embedded;
  // The module's class objects would be registered here; the program has none.
  return TRUE;
}

BOOL CNorqApp::InitInstance() {
  if (!InitComServer()) return FALSE;
  InitCommonControls();
  if (m_bEmbedded) return TRUE;  // started by COM: no window, and the process keeps running
  const SStartDecision decision = DecideStart(GetCommandLineA());
  // NORQ_TRACE names a file for the frame trace; the dialog itself shows nothing of it. Opening
  // the trace empties its file: when that is the image (under any name) or no file at all, the
  // program goes on without a trace.
  const char* trace = std::getenv("NORQ_TRACE");
  if (trace && *trace &&
      OutputRefusal({RunFile::Role::Trace, trace}, {{RunFile::Role::Image, decision.strPath}}).empty())
    StartTraceFromEnvironment();
  RegistrySettings settings;
  DialogServices services;
  services.settings = &settings;
  services.discoverPorts = [](PortList& list) { EnumeratePorts(list, FALSE); };
  {
    Win32DialogHost host(m_hInstance, decision.strPath, services);
    host.DoModal();
  }
  return FALSE;
}

int CNorqApp::Run() {
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return static_cast<int>(msg.wParam);
}

int CNorqApp::ExitInstance() {
  if (m_bComReady) {
    m_bComReady = FALSE;
    Com().Uninitialize();
  }
  return 0;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  CNorqApp app(instance);
  int code = 0;
  if (app.InitInstance()) code = app.Run();
  int exitCode = app.ExitInstance();
  return code != 0 ? code : exitCode;
}
