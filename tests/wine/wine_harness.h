// Runs our Windows programs under Wine for the native tests: one virtual X display, one fresh
// Wine prefix and one persistent wineserver per test run, COM5 and COM6 mapped onto symlinks
// that a test points at its pseudo-terminal, and helpers to start programs, read and press
// their windows through the inspector, and save screenshots.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace winetest {

using Ms = std::chrono::milliseconds;

// Asks condition again every poll until it holds (true) or timeout has passed (false).
// It sleeps between the questions: never a busy loop, never a fixed long sleep.
bool WaitUntil(const std::function<bool()>& condition, Ms timeout, Ms poll = Ms(20));

// The end of a program run under Wine.
struct RunResult {
  bool started = false;   // false: the program could not be started at all (see out/err)
  bool timedOut = false;  // it outlived its time and was killed
  int exitCode = -1;      // the Windows exit code (low 8 bits), when it ended by itself
  std::string out;        // everything it wrote to stdout
  std::string err;        // everything it (and Wine) wrote to stderr
  // All of the above, for a failure message.
  std::string Describe() const;
};

// A program running under Wine in its own process group. Its output goes to files, not pipes,
// so that Wine's helper processes, which inherit them, can never block on a full pipe.
// Destroying a Process that still runs kills it.
class Process {
 public:
  Process(pid_t pid, std::string outPath, std::string errPath);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Running();
  std::string Out() const;  // stdout so far
  std::string Err() const;  // stderr so far
  // Waits until stdout contains text; false when the time is up or the program ended first.
  bool WaitForOutput(const std::string& text, Ms timeout);
  // Waits for the program to end; kills it when it outlives timeout.
  RunResult Wait(Ms timeout);
  void Kill();

 private:
  RunResult Collect();
  pid_t m_pid;
  std::string m_outPath;
  std::string m_errPath;
  bool m_ended = false;
  bool m_killed = false;
  int m_status = 0;
};

// A pseudo-terminal pair that the test holds open for its whole life: the master is the far
// end of the serial cable, the slave is what COM5 is pointed at. Holding the slave as well
// keeps the line up while Wine closes and reopens the port, and keeps the wineserver from
// ever seeing the last close of the terminal.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return m_master >= 0 && m_slave >= 0; }
  const std::string& Error() const { return m_error; }
  const std::string& SlavePath() const { return m_slavePath; }
  int MasterFd() const { return m_master; }

  // Writes every byte, waiting for room as the other side reads; false when time ran out.
  bool WriteAll(const std::vector<uint8_t>& bytes, Ms timeout);
  // Reads until count bytes have come or time ran out; returns what came.
  std::vector<uint8_t> Read(size_t count, Ms timeout);
  // The line settings the other side has set on the slave (speed, character format).
  bool LineSettings(termios* settings) const;

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
  std::string m_error;
};

// What the inspector printed for one run of commands.
struct InspectorResult {
  bool timedOut = false;
  int exitCode = -1;
  std::vector<std::string> lines;  // one per result line, escapes undone
  std::string err;
  bool Ok() const { return !timedOut && exitCode == 0; }
  std::string Describe() const;
};

// The Wine session of this test run. A session set up by the test run's fixture (ctest
// runs wine_session start/stop around the Wine tests) is joined; otherwise the process makes
// its own and tears it down at exit.
// The COM ports the session maps onto symlinks of its own. COM7 to COM10 stay free: tests seed
// ports of those names in the registry. A line of eight ports takes them all.
inline constexpr int kMappedComPorts[] = {5, 6, 11, 12, 13, 14, 15, 16};

class Wine {
 public:
  // The session, set up on first use. nullptr when there is none: *skip says why when Wine is
  // not installed (the test should skip), *failure why when it is installed but broken.
  static Wine* Session(std::string* skip, std::string* failure);

  // A program of the Windows build tree these tests run, by its path relative to that tree:
  // build-win32 where the kernel runs 32-bit programs, else build-win64 (NORQ_WINE_ARCH forces
  // either). The name stays for the shipped build, which the 64-bit one stands in for.
  static std::string Win32Program(const std::string& relativePath);
  // That tree and why it was chosen, e.g. "build-win64 (win64: this kernel runs no 32-bit programs)".
  static std::string TestedBuild();
  // The helper programs of these tests.
  static std::string TestProgram(const std::string& exeName);

  // Starts program (a Linux path to a .exe) with args; extraEnv adds or replaces variables.
  std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& extraEnv = {});
  // Starts and waits; the program is killed if it outlives timeout.
  RunResult Run(const std::string& program, const std::vector<std::string>& args, Ms timeout);

  // Runs the inspector on the window with that caption (UTF-8) with commands and arguments.
  InspectorResult Inspect(const std::string& caption, const std::vector<std::string>& commands,
                          Ms timeout = Ms(20000));
  // Waits until a window with that caption is shown (true) or timeout passes.
  bool WaitForWindow(const std::string& caption, Ms timeout);

  // Points a mapped COM port (kMappedComPorts) at a device (a pty slave); the next open of the
  // port gets it.
  bool PointComAt(int comNumber, const std::string& devicePath, std::string* error = nullptr);
  bool PointCom5At(const std::string& devicePath, std::string* error = nullptr) {
    return PointComAt(5, devicePath, error);
  }

  // The Windows version Wine reports to programs of that file name (Norq.exe):
  // win98, nt40, win2k, winxp, win7, win10. Takes effect from the next start of the program.
  bool SetWindowsVersion(const std::string& exeName, const std::string& version, std::string* error = nullptr);

  // Registers a COM port in the setup API's device database as Windows 10 registers a USB serial
  // adapter (seedport.exe of the tree under test): friendly name "USB Serial Port (COMn)", device
  // description, hub location, hardware id with VID/PID, instance id with the serial number, the
  // driver's service, and for FTDI the LatencyTimer in the device's parameters. A port named after
  // a mapped COM port (kMappedComPorts) opens through that mapping. Programs see it once Wine
  // reports Windows 2000 or later to them (SetWindowsVersion). Its device path, or "" with *error.
  struct UsbPortRegistration {
    int comNumber = 5;
    std::string vendorId = "0403";  // four hex digits
    std::string productId = "6001";
    std::string serial = "A50285BI";
    std::string hubLocation = "Port_#0004.Hub_#0006";
    bool ftdi = true;         // FTDI's driver (FTDIBUS, FTSER2K); else Windows' own usbser
    int latencyTimerMs = 16;  // FTDI only; below 0: no value
  };
  std::string RegisterUsbPort(const UsbPortRegistration& port, std::string* error = nullptr);
  // Removes every port that RegisterUsbPort or seedport.exe put into the device database.
  bool UnregisterPorts(std::string* error = nullptr);
  // The registry-file lines (REGEDIT4, no header) that UnregisterPorts imports.
  static std::string UnregisterPortsLines();

  // Saves the whole virtual screen as build/artifacts/wine/<name>.png; its path, or "" with *error.
  std::string Screenshot(const std::string& name, std::string* error = nullptr);

  const std::string& Display() const { return m_display; }
  const std::string& Prefix() const { return m_prefix; }
  const std::string& SessionDir() const { return m_dir; }

  ~Wine();

  // Used by the wine_session fixture program: set up the shared session of a test run, or
  // tear it down. Both print what they do.
  static int StartSharedSession();
  static int StopSharedSession();

 private:
  Wine() = default;
  Wine(const Wine&) = delete;
  Wine& operator=(const Wine&) = delete;

  bool Create(const std::string& dir, std::string* failure);
  bool Attach(const std::string& dir);
  std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) const;

  std::string m_dir;      // the session's folder: prefix, logs, COM symlinks, state
  std::string m_prefix;   // WINEPREFIX
  std::string m_display;  // DISPLAY, such as ":3"
  std::string m_loader;   // Wine's loader of the session's word size
  pid_t m_xvfb = -1;
  bool m_owned = false;   // tear down at exit
  unsigned m_runs = 0;    // numbers the output files of the programs
};

// Fixture for tests that run Windows programs: skips when Wine is not installed, fails when
// Wine is installed but the session cannot be set up.
class WineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Wine& wine() { return *m_wine; }

 private:
  Wine* m_wine = nullptr;
};

}  // namespace winetest
