// The reset hook on Windows: cmd /c COMMAND, started suspended and put into a job object before
// it runs, so that a time limit ends cmd and everything it started (TerminateJobObject). Job
// objects came with Windows 2000: they are loaded at run time, and on older systems the limit
// ends cmd alone. The output comes through a pipe read by a thread of its own; the wait for the
// end, the deadline and a cancel is one WaitForMultipleObjects.
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "platform/hook.h"
#include "platform/sync.h"

namespace platform {

namespace {

using CreateJobObjectAFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCSTR);
using AssignProcessToJobObjectFn = BOOL(WINAPI*)(HANDLE, HANDLE);
using TerminateJobObjectFn = BOOL(WINAPI*)(HANDLE, UINT);

struct JobFunctions {
  CreateJobObjectAFn create = nullptr;
  AssignProcessToJobObjectFn assign = nullptr;
  TerminateJobObjectFn terminate = nullptr;
  JobFunctions() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (!kernel) return;
    create = reinterpret_cast<CreateJobObjectAFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "CreateJobObjectA")));
    assign = reinterpret_cast<AssignProcessToJobObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "AssignProcessToJobObject")));
    terminate =
        reinterpret_cast<TerminateJobObjectFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "TerminateJobObject")));
  }
  bool Available() const { return create && assign && terminate; }
};

const JobFunctions& Jobs() {
  static const JobFunctions jobs;
  return jobs;
}

// Reads the command's output to its end on a thread of its own, keeping the last line.
struct OutputReader {
  HANDLE pipe = nullptr;
  HookOutputTail tail;
  static void Proc(void* self) { static_cast<OutputReader*>(self)->Read(); }
  void Read() {
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got != 0) tail.Take(buffer, got);
  }
};

std::string SystemError(DWORD code) { return "Windows error " + std::to_string(code); }

// The environment's names ignore case, as Windows' own do.
bool SameName(const char* entry, const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char a = entry[i];
    if (a == '\0' || std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return entry[name.size()] == '=';
}

}  // namespace

struct HookRunner::Impl {
  HANDLE cancel = nullptr;  // manual-reset: once set, it stays set
  std::atomic<bool> cancelled{false};
};

HookRunner::HookRunner() : m_impl(std::make_unique<Impl>()) {
  m_impl->cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

HookRunner::~HookRunner() {
  if (m_impl->cancel) CloseHandle(m_impl->cancel);
}

void HookRunner::Cancel() {
  m_impl->cancelled = true;
  if (m_impl->cancel) SetEvent(m_impl->cancel);
}

HookOutcome HookRunner::Run(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env,
                            DWORD timeoutMs) {
  HookOutcome outcome;
  if (m_impl->cancelled) {
    outcome.error = "the line is stopping";
    return outcome;
  }
  // The environment block: ours, with the hook's variables replacing any of the same name
  // (names compared ignoring case, as Windows does).
  std::string block;
  if (char* strings = GetEnvironmentStrings()) {
    for (const char* e = strings; *e; e += std::strlen(e) + 1) {
      bool replaced = false;
      for (const auto& [name, value] : env)
        replaced = replaced || SameName(e, name);
      if (!replaced) block.append(e, std::strlen(e) + 1);
    }
    FreeEnvironmentStringsA(strings);
  }
  for (const auto& [name, value] : env) block += name + "=" + value + '\0';
  block += '\0';

  // Until the writing end is closed here, a hook of another port started meanwhile would inherit
  // it, and this hook's output would not end before that one.
  MutexLock startLock(ProcessStartLock());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    outcome.error = "no pipe for its output: " + SystemError(GetLastError());
    return outcome;
  }
  // Only the writing end goes to the command.
  HANDLE ourRead = nullptr;
  DuplicateHandle(GetCurrentProcess(), readEnd, GetCurrentProcess(), &ourRead, 0, FALSE, DUPLICATE_SAME_ACCESS);
  CloseHandle(readEnd);
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  // The text goes to cmd as it is: cmd /c takes the rest of its command line as the command.
  std::string line = "cmd /c " + command;
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                      block.data(), nullptr, &startup, &process);
  const DWORD createError = GetLastError();
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  startLock.Release();
  if (!created) {
    CloseHandle(ourRead);
    outcome.error = "cmd: " + SystemError(createError);
    return outcome;
  }
  outcome.started = true;
  HANDLE job = nullptr;
  if (Jobs().Available()) {
    job = Jobs().create(nullptr, nullptr);
    if (job && !Jobs().assign(job, process.hProcess)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  OutputReader reader;
  reader.pipe = ourRead;
  Thread readerThread;
  const bool reading = readerThread.Start(&OutputReader::Proc, &reader);

  HANDLE waits[2] = {process.hProcess, m_impl->cancel};
  const DWORD woke = WaitForMultipleObjects(m_impl->cancel ? 2 : 1, waits, FALSE, timeoutMs);
  if (woke != WAIT_OBJECT_0) {
    if (woke == WAIT_OBJECT_0 + 1)
      outcome.cancelled = true;
    else
      outcome.timedOut = true;
    if (job)
      Jobs().terminate(job, 1);
    else
      TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  } else {
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) outcome.exitCode = static_cast<int>(code);
    // A child cmd left running would keep the pipe open, and the reader with it: it goes with
    // the job. Without jobs the reader waits until that child ends.
    if (job) Jobs().terminate(job, 1);
  }
  if (reading) readerThread.Join();
  else reader.Read();
  CloseHandle(ourRead);
  if (job) CloseHandle(job);
  CloseHandle(process.hProcess);
  outcome.lastLine = reader.tail.Result();
  return outcome;
}

}  // namespace platform
