// The serial device as the link needs it: open exclusively, configure, wait for input without
// spinning, read what has arrived, write everything, be woken for closing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/types.h"

namespace platform {

enum class OpenError {
  None,
  NotFound,     // no such device
  Busy,         // held by another program
  Denied,       // no permission
  NoResources,  // an event or descriptor could not be created
  NotSerial,    // there, but no serial device (a file, /dev/null)
  OwnTerminal,  // the terminal this program runs in (/dev/tty): never a box's port
  MachineTerminal,  // a console of this machine (/dev/console, /dev/tty0, /dev/ptmx): never a box's port
  Other,
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;  // closes the device

  // Watch for received bytes, recommend 4096-byte driver queues, purge both ways (results ignored).
  virtual void Prepare() = 0;
  // Reads return at once with what has arrived; writes get writeMultiplier ms per byte.
  virtual void SetTimeouts(DWORD writeMultiplier) = 0;
  // Baud rate and 8N1; every other setting stays as the device reports it. false: refused.
  virtual bool SetLine(DWORD baud) = 0;
  // The watcher's own set-up before its first wait; false when it cannot watch.
  virtual bool ArmWatch() = 0;
  // Blocks until bytes may have arrived (true) or Interrupt was called (false). Never returns
  // at once over and over: a device whose wait keeps failing is paced.
  virtual bool WaitInput() = 0;
  // Ends the current and every later WaitInput and pending Write; safe from any thread.
  virtual void Interrupt() = 0;
  // Aborts pending reads and writes and empties both driver queues.
  virtual void Purge() = 0;
  // Up to max bytes that have already arrived; 0 when none (never blocks).
  virtual DWORD Read(BYTE* buffer, DWORD max) = 0;
  // Writes all count bytes: count when done, 0 when it failed at once, -1 when it failed later.
  virtual int Write(const BYTE* data, DWORD count) = 0;
  // The parts back to back, as one Write of them joined would write them (the same results),
  // but with no copy. Where the platform can, in one call: a frame then leaves in one piece, and
  // the far side and the driver are woken once for it instead of once a part.
  virtual int WriteParts(const BYTE* const* parts, const DWORD* counts, int n) {
    int done = 0;
    for (int i = 0; i < n; ++i) {
      const int put = Write(parts[i], counts[i]);
      if (put != static_cast<int>(counts[i])) return done == 0 && put == 0 ? 0 : -1;
      done += put;
    }
    return done;
  }
  // For a reader that waits on the port itself, with no watcher between: blocks until bytes may
  // have arrived (true), or until timeoutMs, a Nudge or an Interrupt (false). A Nudge is used up
  // by the wait it ends. Only where CanWaitFor() says so.
  virtual bool CanWaitFor() const { return false; }
  virtual bool WaitInputFor(DWORD timeoutMs) {
    (void)timeoutMs;
    return false;
  }
  virtual void Nudge() {}
  // For a host that waits on many ports in one wait: the descriptors that become readable when
  // bytes arrive (or the line hangs up) and when Nudge is called. false where the platform has
  // no such wait. The nudge's descriptor is emptied with TakeNudges.
  virtual bool PollHandles(int* input, int* nudge) const {
    (void)input, (void)nudge;
    return false;
  }
  virtual void TakeNudges() {}
  // Writes what the driver takes now without waiting for room: the bytes taken (0 when it has
  // no room), or -1 when the port failed or was interrupted. Only where PollHandles says so.
  virtual int WriteSome(const BYTE* data, DWORD count) {
    (void)data, (void)count;
    return -1;
  }
  // The device has gone for good (hung up, adapter unplugged): a wait or a read met it, and no
  // byte will ever come again. The watcher then stops instead of waiting on a dead line.
  virtual bool Gone() const { return false; }
};

class SerialSystem {
 public:
  virtual ~SerialSystem() = default;
  // Opens devicePath for reading and writing, held by nobody else. nullptr and *error on failure.
  virtual std::unique_ptr<SerialPort> Open(const std::string& devicePath, OpenError* error) = 0;
};

// The real serial ports of this machine.
SerialSystem& RealSerialSystem();

// Tells one pseudo-terminal from the next one made under its name: the kernel gives a freed
// number to the very next terminal made, a shell's as readily as a virtual port's. 0 for every
// other device and on Windows, where a name stays with its port.
uint64_t PseudoTerminalBirth(const std::string& devicePath);

// Whether the path names a terminal of this machine's own that no box is ever on: the console,
// a virtual terminal, /dev/tty, the pseudo-terminal multiplexer or a pseudo-terminal's near end.
// Set raw and sent the wake-up burst, each of them harms whoever uses it. A serial line and a
// pseudo-terminal's far end (a simulated box's) are not. Always false on Windows.
bool IsMachineTerminal(const std::string& devicePath);

#ifdef _WIN32
// The application's name, as message box captions use it: the program file's name without its
// extension ("Norq" when it cannot be had).
std::string AppName();

// Tests only: runs on a watcher's thread after its last look for an Interrupt and just before
// its wait begins, the one moment where a racing Interrupt can be put on purpose. None is set
// in the programs.
void SetWaitStartHookForTest(void (*hook)(void* arg), void* arg);

// Tests only: the next read (ReadFile) or wait (WaitCommEvent) of any port fails with code
// instead of being made; with handleLost, the port's handle stops answering (ClearCommError
// fails) from then on, as when the adapter is unplugged. None is injected in the programs.
enum class SerialCall { Read, Wait };
void InjectSerialFailureForTest(SerialCall call, DWORD code, bool handleLost);
#endif

// Text of a message box shown by a background thread (a modal box on Windows, stderr elsewhere).
void AlertBox(const std::string& text);

}  // namespace platform
