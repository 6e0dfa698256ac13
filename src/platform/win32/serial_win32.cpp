// The serial port on Windows: an exclusive overlapped handle, one manual-reset event per kind
// of operation, and an interrupt event that ends waits. Only calls Windows 95 and NT 4 have.
#include <atomic>

#include "platform/serial.h"

namespace platform {
namespace {

// How long a wait that failed, or came back with no event, holds the caller before it looks
// at the port again: long enough that a device stuck in that state costs no CPU, short
// enough that bytes arriving meanwhile are drained without a noticeable delay.
constexpr DWORD kFailedWaitPauseMs = 30;
// A finished operation whose result the system still reports as incomplete is asked again
// after this pause, never in a tight loop.
constexpr DWORD kIncompletePauseMs = 10;
// How often a wait for input that has not come checks that the device is still there: an
// unplugged adapter is noticed within this time even when its wait never completes.
constexpr DWORD kHealthCheckMs = 500;

void (*g_waitStartHook)(void*) = nullptr;
void* g_waitStartHookArg = nullptr;

// Tests only: the next ReadFile or WaitCommEvent fails with this code instead of being made, and
// with g_injectedLoss ClearCommError fails from then on, as on a device that was unplugged.
std::atomic<DWORD> g_injectedReadError{0};
std::atomic<DWORD> g_injectedWaitError{0};
std::atomic<bool> g_injectedLoss{false};
std::atomic<bool> g_lossAfterInjected{false};

// Whether the call is to fail as a test asked; its code is then the last error.
bool InjectedFailure(std::atomic<DWORD>& slot) {
  const DWORD code = slot.exchange(0);
  if (code == 0) return false;
  if (g_lossAfterInjected.load()) g_injectedLoss.store(true);
  SetLastError(code);
  return true;
}

constexpr DWORD kAllPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

HANDLE NewManualResetEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE port, HANDLE readEvent, HANDLE writeEvent, HANDLE interruptEvent)
      : m_port(port), m_interruptEvent(interruptEvent) {
    ZeroMemory(&m_osRead, sizeof m_osRead);
    ZeroMemory(&m_osWrite, sizeof m_osWrite);
    ZeroMemory(&m_osWait, sizeof m_osWait);
    m_osRead.hEvent = readEvent;
    m_osWrite.hEvent = writeEvent;
  }

  ~Win32SerialPort() override {
    // Closing the handle ends whatever is still pending on it; the events go after it so that
    // no completion is ever signalled on a closed event.
    CloseIfOpen(m_port);
    CloseIfOpen(m_osRead.hEvent);
    CloseIfOpen(m_osWrite.hEvent);
    CloseIfOpen(m_osWait.hEvent);
    CloseIfOpen(m_interruptEvent);
  }

  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  void Prepare() override {
    SetCommMask(m_port, EV_RXCHAR);
    SetupComm(m_port, 4096, 4096);
    PurgeComm(m_port, kAllPurgeFlags);
  }

  void SetTimeouts(DWORD writeMultiplier) override {
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    // An interval of MAXDWORD with both read totals 0 makes a read return at once with
    // whatever has arrived, possibly nothing.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = writeMultiplier;
    timeouts.WriteTotalTimeoutConstant = 0;
    SetCommTimeouts(m_port, &timeouts);
  }

  bool SetLine(DWORD baud) override {
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(m_port, &dcb);  // flow control and the rest stay as the port reports them
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return SetCommState(m_port, &dcb) != FALSE;
  }

  bool ArmWatch() override {
    if (m_osWait.hEvent == nullptr) m_osWait.hEvent = NewManualResetEvent();
    if (m_osWait.hEvent == nullptr) return false;
    return SetCommMask(m_port, EV_RXCHAR) != FALSE;
  }

  bool WaitInput() override {
    if (m_interrupted.load()) return false;
    if (m_osWait.hEvent == nullptr) return PauseAfterFailedWait();

    if (g_waitStartHook) g_waitStartHook(g_waitStartHookArg);
    m_waitEvents = 0;
    ResetEvent(m_osWait.hEvent);
    BOOL done = !InjectedFailure(g_injectedWaitError) && WaitCommEvent(m_port, &m_waitEvents, &m_osWait);
    if (!done) {
      if (GetLastError() != ERROR_IO_PENDING) return FailedWait(GetLastError());
      // An Interrupt that came between the look above and the start of this wait changed the
      // mask before there was a wait to end, and a wait begun on an empty mask never ends by
      // itself (Wine polls it for ever): end it with a mask change of our own. The flag is set
      // before Interrupt's mask change, so one of the two changes always comes after the wait
      // began.
      if (m_interrupted.load()) SetCommMask(m_port, 0);
      // Interrupt's SetCommMask(0) completes this wait, so waiting for its result cannot
      // outlast a close; the result must be collected before m_osWait is used again. A device
      // that goes away may leave the wait pending for ever (Wine keeps polling a hung-up line):
      // while it waits, the port is asked now and then whether it is still there.
      if (!AwaitWaitOrLoss()) return true;  // gone: the caller looks at Gone() before it reads
      DWORD unused = 0;
      done = FinishPending(&m_osWait, &unused);
      // A wait ended by the mask change reports ERROR_OPERATION_ABORTED: that is the wake-up.
      if (m_interrupted.load()) return false;
      if (!done) return FailedWait(GetLastError());
    }
    if (m_interrupted.load()) return false;
    if ((m_waitEvents & EV_RXCHAR) == 0) return PauseAfterFailedWait();
    return true;
  }

  void Interrupt() override {
    // Sticky: a wait that starts after this returns at once instead of blocking for ever.
    m_interrupted.store(true);
    SetCommMask(m_port, 0);
    // A write held back by flow control would otherwise never finish.
    PurgeComm(m_port, PURGE_TXABORT);
    SetEvent(m_interruptEvent);
  }

  void Purge() override { PurgeComm(m_port, kAllPurgeFlags); }

  DWORD Read(BYTE* buffer, DWORD max) override {
    DWORD waiting = 0;
    ClearError(&waiting);
    // Reading only what the driver says is there keeps the read from ever pending for new
    // bytes, whatever the driver makes of the time-outs.
    if (waiting == 0) return 0;

    DWORD count = 0;
    if (!InjectedFailure(g_injectedReadError) && ReadFile(m_port, buffer, max, &count, &m_osRead)) return count;
    if (GetLastError() != ERROR_IO_PENDING) {
      NoteFailure(GetLastError());
      return 0;
    }
    if (!FinishPending(&m_osRead, &count)) NoteFailure(GetLastError());
    return count;
  }

  bool Gone() const override { return m_gone.load(); }

  int Write(const BYTE* data, DWORD count) override {
    DWORD written = 0;
    if (WriteFile(m_port, data, count, &written, &m_osWrite)) return static_cast<int>(written);
    if (GetLastError() != ERROR_IO_PENDING) {
      ClearError();
      return 0;
    }
    // An Interrupt that came before this write started has already purged; abort this one too
    // so that no write outlives the close.
    if (m_interrupted.load()) PurgeComm(m_port, PURGE_TXABORT);
    if (FinishPending(&m_osWrite, &written)) return static_cast<int>(written);
    ClearError();
    return -1;
  }

 private:
  // Waits for a pending operation. TRUE with its byte count, or FALSE when it failed.
  BOOL FinishPending(OVERLAPPED* overlapped, DWORD* count) {
    for (;;) {
      if (GetOverlappedResult(m_port, overlapped, count, TRUE)) return TRUE;
      if (GetLastError() != ERROR_IO_INCOMPLETE) return FALSE;
      Sleep(kIncompletePauseMs);
    }
  }

  // Clears a line error; false when even that fails (the device is gone). *waiting: the bytes
  // the driver holds for reading.
  BOOL ClearError(DWORD* waiting = nullptr) {
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    const BOOL cleared = !g_injectedLoss.load() && ClearCommError(m_port, &errors, &status);
    if (waiting) *waiting = status.cbInQue;
    return cleared;
  }

  // A device that has been unplugged fails every call on its handle, ClearCommError included,
  // typically with ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND or ERROR_DEVICE_REMOVED (the wait
  // itself may report ERROR_OPERATION_ABORTED). A line error can abort a call too, but then
  // ClearCommError succeeds and clears it: only a failing ClearCommError, or a code that only a
  // removed device gives, marks the port as gone. ERROR_ACCESS_DENIED and ERROR_GEN_FAILURE
  // come from healthy adapters' drivers as well, after a line error or a glitch on the bus: with
  // a handle that still answers, the transfer goes on.
  void NoteFailure(DWORD code) {
    if (m_interrupted.load()) return;
    if (!ClearError() || IsUnplugCode(code)) m_gone.store(true);
  }

  static bool IsUnplugCode(DWORD code) {
    switch (code) {
      case ERROR_BAD_COMMAND:
      case ERROR_DEVICE_REMOVED:
      case ERROR_DEVICE_NOT_CONNECTED:
      case ERROR_INVALID_HANDLE:
        return true;
      default:
        return false;
    }
  }

  // Waits for the pending WaitCommEvent to finish; false when the device went away meanwhile
  // (the wait is then ended and its result collected, so that nothing is left pending on it).
  bool AwaitWaitOrLoss() {
    for (;;) {
      if (WaitForSingleObject(m_osWait.hEvent, kHealthCheckMs) != WAIT_TIMEOUT) return true;
      if (m_interrupted.load()) {
        // A mask change completes a pending wait; one that has outlived the last is ended anew.
        SetCommMask(m_port, 0);
        continue;
      }
      if (ClearError()) continue;
      m_gone.store(true);
      SetCommMask(m_port, 0);
      if (WaitForSingleObject(m_osWait.hEvent, kHealthCheckMs) == WAIT_OBJECT_0) {
        DWORD unused = 0;
        GetOverlappedResult(m_port, &m_osWait, &unused, FALSE);
      }
      return false;
    }
  }

  // A failed wait: gone (the watcher then stops), or paced before the next look.
  bool FailedWait(DWORD code) {
    NoteFailure(code);
    if (m_gone.load()) return true;  // the caller looks at Gone() before it reads
    return PauseAfterFailedWait();
  }

  // The caller drains after every true, so a wait that cannot wait must still hold it a while.
  bool PauseAfterFailedWait() {
    WaitForSingleObject(m_interruptEvent, kFailedWaitPauseMs);
    return !m_interrupted.load();
  }

  HANDLE m_port;
  HANDLE m_interruptEvent;  // manual reset, set once by Interrupt
  OVERLAPPED m_osRead;
  OVERLAPPED m_osWrite;
  OVERLAPPED m_osWait;  // its event is the watcher's own, created by ArmWatch
  DWORD m_waitEvents = 0;  // filled in by the system when a pending wait completes
  std::atomic<bool> m_interrupted{false};
  std::atomic<bool> m_gone{false};
};

OpenError ErrorOfFailedOpen(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return OpenError::NotFound;
    // A COM port is opened without sharing: access denied means another program holds it.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return OpenError::Busy;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES:
      return OpenError::NoResources;
    default:
      return OpenError::Other;
  }
}

class Win32SerialSystem final : public SerialSystem {
 public:
  std::unique_ptr<SerialPort> Open(const std::string& devicePath, OpenError* error) override {
    OpenError ignored = OpenError::None;
    if (error == nullptr) error = &ignored;

    // The events come first: without them no overlapped operation could be waited for.
    HANDLE readEvent = NewManualResetEvent();
    HANDLE writeEvent = NewManualResetEvent();
    HANDLE interruptEvent = NewManualResetEvent();
    if (readEvent == nullptr || writeEvent == nullptr || interruptEvent == nullptr) {
      CloseIfOpen(readEvent);
      CloseIfOpen(writeEvent);
      CloseIfOpen(interruptEvent);
      *error = OpenError::NoResources;
      return nullptr;
    }

    HANDLE port = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
      *error = ErrorOfFailedOpen(GetLastError());
      CloseIfOpen(readEvent);
      CloseIfOpen(writeEvent);
      CloseIfOpen(interruptEvent);
      return nullptr;
    }
    *error = OpenError::None;
    return std::make_unique<Win32SerialPort>(port, readEvent, writeEvent, interruptEvent);
  }
};

}  // namespace

SerialSystem& RealSerialSystem() {
  static Win32SerialSystem system;
  return system;
}

void SetWaitStartHookForTest(void (*hook)(void* arg), void* arg) {
  g_waitStartHookArg = arg;
  g_waitStartHook = hook;
}

void InjectSerialFailureForTest(SerialCall call, DWORD code, bool handleLost) {
  g_injectedLoss.store(false);
  g_lossAfterInjected.store(handleLost);
  (call == SerialCall::Read ? g_injectedReadError : g_injectedWaitError).store(code);
}

std::string AppName() {
  char path[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string name = path;
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name.empty() ? "Norq" : name;
}

// The caption is the application's name, as the dialog's own message boxes have it.
uint64_t PseudoTerminalBirth(const std::string&) { return 0; }

bool IsMachineTerminal(const std::string&) { return false; }

void AlertBox(const std::string& text) { MessageBoxA(nullptr, text.c_str(), AppName().c_str(), MB_OK); }

}  // namespace platform
