// The fixture of the Norq window tests: the real Norq.exe under Wine with the Windows version
// a test asks for, its settings key read and written with Wine's own reg tool, its window read
// and pressed from outside with the inspector, its controls followed with the watch helper,
// and the box simulator on the far end of COM5.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "ui/resource.h"
#include "wine_harness.h"

namespace winetest {

extern const char* const kNorqCaption;  // "VEZ-Eviduzurez"

std::string Id(int id);
// The path under which a Windows program finds a file of this machine (Wine's Z: drive).
std::string WindowsPath(const std::string& linuxPath);

// What the window showed at one moment, as the watch helper saw it.
struct Shown {
  std::string status;
  std::string percent;
  int progress = -1;
  std::string file;
  // The four input controls, in the order the transfer treats them: "Dosya Seç", the file
  // box, "Yükle", the port box; each "enabled" or "disabled".
  std::vector<std::string> inputs;
  int portLine = -1;

  bool InputsAre(const std::string& state) const;  // all four "enabled" or all "disabled"
  std::string Describe() const;
};

// The box simulator on a pseudo-terminal of its own, which COM5 is pointed at.
class Box {
 public:
  // Starts boxsim with the image and extra options and waits for its PORT line.
  Box(const std::string& image, const std::vector<std::string>& options);
  bool Ok() const { return !m_port.empty(); }
  const std::string& Port() const { return m_port; }
  // Holds the box still (its boot loader does not run yet) and lets it go on.
  void Pause() { m_process.Signal(SIGSTOP); }
  void Resume() { m_process.Signal(SIGCONT); }
  // The box's end of the line goes away at once, as an unplugged adapter's does.
  void Kill() { m_process.Signal(SIGKILL); }
  // Waits for its end; the JSON summary line, or "" when it did not end in time (Output()
  // then says what it printed).
  std::string Summary(Ms timeout);
  std::string Output() const { return m_process.Stdout() + m_process.Stderr(); }

 private:
  ChildProcess m_process;
  std::string m_port;
};

class NorqWindowTest : public WineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The settings key HKCU\SOFTWARE\HARVEL\General through Wine's reg tool.
  void ForgetSettings();
  void SaveSetting(const std::string& name, const std::string& value);
  std::optional<std::string> Setting(const std::string& name);
  bool SettingsKeyExists();
  // Runs reg with the arguments; its result.
  RunResult Reg(const std::vector<std::string>& args);

  // Starts Norq.exe as that Windows version reports itself and waits for its window.
  void StartNorq(const std::string& windowsVersion, const std::vector<std::string>& args = {});
  // Starts it and waits for a message box with that caption instead (shown before the window).
  void StartNorqExpectingBox(const std::string& windowsVersion, const std::string& boxCaption);
  Process& Norq() { return *m_norq; }
  // Ends Norq and the watch helper if they still run, so that a table's next case starts anew.
  void EndNorq();

  InspectorResult Ask(const std::vector<std::string>& commands);
  // The result lines of commands that must succeed.
  std::vector<std::string> Lines(const std::vector<std::string>& commands);
  std::string One(const std::vector<std::string>& commands);
  // Asks until the answer is expected (true) or a generous time has passed.
  bool Becomes(const std::vector<std::string>& commands, const std::vector<std::string>& expected);
  // Waits until the window has gone (the process may still be ending).
  bool WindowGone();

  // Follows the window's status, percent, bar, file box, input controls and port line.
  void StartWatching();
  std::vector<Shown> Trace();
  // Waits until the window shows, at trace position from or later, a state that satisfies
  // condition; its position in the trace.
  std::optional<size_t> WaitForShown(const std::function<bool(const Shown&)>& condition, Ms timeout,
                                     size_t from = 0);
  std::string DescribeTrace();

  // The test's own folder of real files, removed at its end.
  const std::string& Folder() const { return m_files.Path(); }
  // A file of size bytes with a pattern that shows a shifted or wrong byte; its Linux path.
  std::string MakeImage(const std::string& name, size_t size) { return m_files.Image(name, size); }

 private:
  std::unique_ptr<Process> m_norq;
  std::unique_ptr<Process> m_watch;
  TempDir m_files;
};

}  // namespace winetest
