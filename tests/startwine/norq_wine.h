// Norq.exe under Wine for the tests of this folder: the registry the program reads (its settings,
// the Windows version Wine shows it, a hardware tree, seeded ports), the box simulator at the far
// end of a serial line, and a registry put back as it was after each test, since the Wine session
// is shared with every other Wine test of the run.
#pragma once

#include "support/json_field.h"
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "wine_harness.h"

namespace winetest {

// The main dialog's caption and the program's application identifier.
extern const char kNorqCaption[];
extern const char kAppIdGuid[];

// The path under which Windows programs in Wine see a Linux file (drive Z: is the Linux root).
std::string WindowsPath(const std::string& linuxPath);

// Environment for a program that must run without Wine's setup API (setupapi.dll disabled);
// the rest is the harness's own setting.
std::map<std::string, std::string> NoSetupApiEnv();


// The box simulator serving an image on a pseudo-terminal of its own.
class Box {
 public:
  Box(const std::string& image, const std::vector<std::string>& extraArgs = {});
  // The terminal the program is to open (the simulator's pty slave); empty if it did not start.
  const std::string& Device() const { return m_device; }
  const std::string& StartError() const { return m_startError; }
  // Waits for the simulator's end: its exit code, and its summary line (followed by anything it
  // wrote to stderr) in *summary.
  int Finish(std::string* summary);

 private:
  ChildProcess m_sim;
  std::string m_device;
  std::string m_startError;
};

class NorqWineTest : public WineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  static std::string Norq() { return Wine::Win32Program("Norq.exe"); }
  std::unique_ptr<Process> StartNorq(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {}) {
    return wine().Start(Norq(), args, env);
  }

  // Applies registry-file lines (REGEDIT4, without the header) with regedit.
  void ImportRegistry(const std::string& lines);
  // The values of a key by name ("" for the default value) as `reg query` shows them;
  // nullopt when the key does not exist.
  std::optional<std::map<std::string, std::string>> RegValues(const std::string& key);

  // Registry lines: the Windows version that Wine reports to the program file exeName, and the
  // settings that Norq restores at start (the saved port text and file).
  static std::string VersionLines(const std::string& exeName, const std::string& version);
  static std::string SettingsLines(const std::string& port, const std::string& file = "");
  // A registry-file string: quoted, with backslashes and quotes escaped.
  static std::string RegString(const std::string& text);

  // Imports the Windows 95/98/Me hardware tree of tests/ports/win/win9x-enum.reg.
  void ImportWin9xTree();
  // Puts a COM port into the setup API's device database (seedport.exe) and returns its device
  // path; the path opens nothing until LinkDevice points it at a terminal.
  std::string SeedPort(const std::vector<std::string>& args);
  void LinkDevice(const std::string& devicePath, const std::string& target);

  // Inspector commands on the main dialog.
  InspectorResult AskDialog(const std::vector<std::string>& commands) { return wine().Inspect(kNorqCaption, commands); }
  // Ends a program that still runs and waits until its windows are gone, so that the next test
  // never finds them on the screen.
  void EndProgram(Process& program, const std::string& caption = kNorqCaption);

  TempDir m_dir;

 private:
  // Deletes everything that these tests write into the shared session.
  void Restore();
  bool m_ready = false;
  int m_imports = 0;
};

}  // namespace winetest
