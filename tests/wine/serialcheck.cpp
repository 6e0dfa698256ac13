// Windows test program for the serial back-end, run under Wine against a pty held by the test.
// It prints one line per step so that the test can follow it and check what happened:
//   serialcheck open PORT
//       tries to open PORT and prints "open: <result>"
//   serialcheck talk PORT SEND EXPECT
//       configures PORT at 115200 8N1, writes SEND bytes (i mod 256), then receives EXPECT
//       bytes through ArmWatch/WaitInput/Read and prints their FNV-1a digest, then shows that
//       Interrupt from another thread ends a pending WaitInput and every later one.
//   serialcheck late-interrupt PORT
//       puts an Interrupt between a wait's last look for one and the start of its wait (the
//       race a close can meet) and prints whether that wait still ends.
//   serialcheck fail PORT read|wait access-denied|gen-failure answers|lost
//       makes the next read or wait fail with that error, the handle still answering or not,
//       prints "ready", then watches and reads as the link's watcher does until one byte has
//       come or the port is gone, and prints "gone: <bool> received: <count>".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "platform/sync.h"

namespace {

// Longest time the receive phase may take before the program gives up on its own.
constexpr DWORD kReceiveDeadlineMs = 30000;
// How long the main thread waits for an interrupted WaitInput to come back.
constexpr DWORD kInterruptGraceMs = 10000;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);  // the test reads line by line while this program is still running
}

const char* NameOf(platform::OpenError error) {
  switch (error) {
    case platform::OpenError::None: return "ok";
    case platform::OpenError::NotFound: return "not-found";
    case platform::OpenError::Busy: return "busy";
    case platform::OpenError::Denied: return "denied";
    case platform::OpenError::NoResources: return "no-resources";
    case platform::OpenError::NotSerial: return "not-serial";
    case platform::OpenError::OwnTerminal: return "own-terminal";
    case platform::OpenError::MachineTerminal: return "machine-terminal";
    case platform::OpenError::Other: return "other";
  }
  return "unknown";
}

std::string DevicePath(const std::string& port) { return "\\\\.\\" + port; }

bool ParseCount(const char* text, DWORD* value) {
  char* end = nullptr;
  unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || parsed > 1000000UL) return false;
  *value = static_cast<DWORD>(parsed);
  return true;
}

uint32_t Fnv1a(const std::vector<BYTE>& bytes) {
  uint32_t hash = 2166136261u;
  for (BYTE b : bytes) {
    hash ^= b;
    hash *= 16777619u;
  }
  return hash;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

// Interrupts the port when the receive phase takes too long, so that a broken wait ends the
// program with a message instead of leaving it blocked until the test kills it.
struct Watchdog {
  platform::SerialPort* port = nullptr;
  platform::Event cancel;
  bool fired = false;
  platform::Thread thread;

  static void Run(void* self) {
    auto* dog = static_cast<Watchdog*>(self);
    if (!dog->cancel.Wait(kReceiveDeadlineMs)) {
      dog->fired = true;
      dog->port->Interrupt();
    }
  }
  bool Start(platform::SerialPort* watched) {
    port = watched;
    if (thread.Start(&Watchdog::Run, this)) return true;
    Say("watchdog: no thread");
    return false;
  }
  // Ends the watch; whether it had to interrupt the port.
  bool Stop() {
    cancel.Set();
    thread.Join();
    return fired;
  }
};

struct Waiter {
  platform::SerialPort* port = nullptr;
  platform::Event started;
  platform::Event finished;
  bool result = true;
  platform::Thread thread;

  static void Run(void* self) {
    auto* waiter = static_cast<Waiter*>(self);
    waiter->started.Set();
    waiter->result = waiter->port->WaitInput();
    waiter->finished.Set();
  }
  bool Start(platform::SerialPort* waitOn) {
    port = waitOn;
    if (thread.Start(&Waiter::Run, this)) return true;
    Say("waiter: no thread");
    return false;
  }
  // The wait's result; a wait that does not end ends the program, as its thread cannot be joined.
  bool Result(const std::string& what) {
    if (!finished.Wait(kInterruptGraceMs)) {
      Say(what + ": wait still pending");
      std::fflush(stdout);
      ExitProcess(3);
    }
    thread.Join();
    return result;
  }
};

int Open(const std::string& port) {
  platform::OpenError error = platform::OpenError::Other;
  auto opened = platform::RealSerialSystem().Open(DevicePath(port), &error);
  Say(std::string("open: ") + (opened ? "ok" : NameOf(error)));
  return 0;
}

int Talk(const std::string& portName, DWORD sendCount, DWORD expectCount) {
  platform::OpenError error = platform::OpenError::Other;
  auto port = platform::RealSerialSystem().Open(DevicePath(portName), &error);
  if (!port) {
    Say(std::string("open: ") + NameOf(error));
    return 1;
  }
  Say("open: ok");
  port->Prepare();
  port->SetTimeouts(19200 / 115200);
  if (!port->SetLine(115200)) {
    Say("line: refused");
    return 1;
  }
  Say("line: ok");

  std::vector<BYTE> out(sendCount);
  for (DWORD i = 0; i < sendCount; ++i) out[i] = static_cast<BYTE>(i & 0xFF);
  int written = sendCount == 0 ? 0 : port->Write(out.data(), sendCount);
  Say("wrote: " + std::to_string(written));

  if (!port->ArmWatch()) {
    Say("watch: failed");
    return 1;
  }
  Watchdog dog;
  if (!dog.Start(port.get())) return 1;
  Say("watching");

  std::vector<BYTE> received;
  DWORD emptyWakes = 0;
  BYTE chunk[2048];
  while (received.size() < expectCount && port->WaitInput()) {
    DWORD n = port->Read(chunk, sizeof chunk);
    if (n == 0) ++emptyWakes;
    while (n > 0) {
      received.insert(received.end(), chunk, chunk + n);
      n = port->Read(chunk, sizeof chunk);
    }
  }
  if (dog.Stop()) {
    Say("receive: gave up after " + std::to_string(received.size()) + " bytes");
    return 2;
  }
  Say("received: " + std::to_string(received.size()) + " digest: " + Hex(Fnv1a(received)));
  Say("empty-wakes: " + std::to_string(emptyWakes));

  // Nothing more will arrive: the waiter blocks until Interrupt ends its wait.
  Waiter waiter;
  if (!waiter.Start(port.get())) return 1;
  waiter.started.Wait(kInterruptGraceMs);
  platform::SleepMs(300);  // lets the waiter get into the wait; its outcome is the same either way
  Say("interrupting");
  port->Interrupt();
  Say(std::string("interrupted wait: ") + (waiter.Result("interrupt") ? "true" : "false"));
  Say(std::string("later wait: ") + (port->WaitInput() ? "true" : "false"));
  port->Purge();
  port.reset();
  Say("closed");
  return 0;
}

int LateInterrupt(const std::string& portName) {
  platform::OpenError error = platform::OpenError::Other;
  auto port = platform::RealSerialSystem().Open(DevicePath(portName), &error);
  if (!port) {
    Say(std::string("open: ") + NameOf(error));
    return 1;
  }
  port->Prepare();
  if (!port->SetLine(115200) || !port->ArmWatch()) {
    Say("line: refused");
    return 1;
  }
  // The close comes at the worst moment: the waiter has looked and found no Interrupt, and its
  // wait has not begun. Nothing arrives on the line, so only the Interrupt can end that wait.
  platform::SetWaitStartHookForTest(
      [](void* p) {
        platform::SetWaitStartHookForTest(nullptr, nullptr);
        static_cast<platform::SerialPort*>(p)->Interrupt();
      },
      port.get());
  Waiter waiter;
  if (!waiter.Start(port.get())) return 1;
  const bool result = waiter.Result("late interrupt");
  Say(std::string("late interrupt: wait ended, ") + (result ? "true" : "false"));
  return 0;
}

int Fail(const std::string& portName, const std::string& call, const std::string& error, const std::string& handle) {
  const DWORD code = error == "access-denied" ? ERROR_ACCESS_DENIED : error == "gen-failure" ? ERROR_GEN_FAILURE : 0;
  if (code == 0 || (call != "read" && call != "wait") || (handle != "answers" && handle != "lost")) return 64;
  platform::OpenError openError = platform::OpenError::Other;
  auto port = platform::RealSerialSystem().Open(DevicePath(portName), &openError);
  if (!port) {
    Say(std::string("open: ") + NameOf(openError));
    return 1;
  }
  port->Prepare();
  port->SetTimeouts(0);
  if (!port->SetLine(115200) || !port->ArmWatch()) {
    Say("line: refused");
    return 1;
  }
  platform::InjectSerialFailureForTest(call == "read" ? platform::SerialCall::Read : platform::SerialCall::Wait, code,
                                       handle == "lost");
  Watchdog dog;
  if (!dog.Start(port.get())) return 1;
  Say("ready");
  DWORD received = 0;
  BYTE chunk[64];
  while (received == 0 && !port->Gone() && port->WaitInput()) {
    for (DWORD n; !port->Gone() && (n = port->Read(chunk, sizeof chunk)) != 0;) received += n;
  }
  if (dog.Stop()) Say("receive: gave up");
  Say(std::string("gone: ") + (port->Gone() ? "true" : "false") + " received: " + std::to_string(received));
  return 0;
}

int Usage() {
  std::fputs("usage: serialcheck open PORT | serialcheck talk PORT SEND EXPECT | serialcheck late-interrupt PORT\n"
             "       serialcheck fail PORT read|wait access-denied|gen-failure answers|lost\n",
             stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "open") return Open(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "late-interrupt") return LateInterrupt(argv[2]);
  if (argc == 6 && std::string(argv[1]) == "fail") {
    const int code = Fail(argv[2], argv[3], argv[4], argv[5]);
    return code == 64 ? Usage() : code;
  }
  if (argc == 5 && std::string(argv[1]) == "talk") {
    DWORD sendCount = 0;
    DWORD expectCount = 0;
    if (!ParseCount(argv[3], &sendCount) || !ParseCount(argv[4], &expectCount)) return Usage();
    return Talk(argv[2], sendCount, expectCount);
  }
  return Usage();
}
