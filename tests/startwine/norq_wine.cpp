// Norq.exe under Wine for the tests of this folder.
#include "norq_wine.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace winetest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window caption that AskDialog and EndProgram's default look the dialog up by.
const char kNorqCaption[] = "VEZ-Eviduzurez";
// Restore deletes the AppID key named by this identifier.
const char kAppIdGuid[] = "{E7278EBD-E29F-4695-AEC0-D02AD4A7383C}";

namespace {

// Each regedit, reg query and seedport run gets 60 s.
const Ms kToolTimeout(60000);
// Seeded devices get instance ids ROOT\PORTS\nnnn, and their device paths begin with this.
const char kSeededPathStart[] = "root#ports#";

// getline leaves the \r of a CRLF line; this strips it with trailing newlines and blanks, and
// nothing else.
std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Example: "/tmp/box images/a.ird" gives "Z:\tmp\box images\a.ird"; blanks are kept, so quoting is
// up to the caller.
std::string WindowsPath(const std::string& linuxPath) {
  std::string path = "Z:" + linuxPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::map<std::string, std::string> NoSetupApiEnv() {
  // In Wine's override syntax an empty value after '=' and the value 'd' both disable the named
  // DLL or program.
  return {{"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d;setupapi="}};
}


// ---- Box ----

Box::Box(const std::string& image, const std::vector<std::string>& extraArgs)
    : m_sim([&] {
        // A program that never opens the line must not leave the simulator waiting for ever.
        std::vector<std::string> argv = {NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet",
                                         "--start-timeout-ms", "60000"};
        // Extra arguments come after the fixed ones, e.g. {"--fault", "silent"}.
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        return argv;
      }()) {
  // m_device stays empty here, which is what callers test through Device().
  if (!m_sim.Started()) {
    m_startError = "cannot start " NORQ_BUILD_DIR "/boxsim";
    return;
  }
  // An empty result means no "PORT " line came within 10 s; the simulator's stderr is then kept as
  // the reason.
  m_device = m_sim.WaitForLine("PORT ", 10s);
  if (m_device.empty()) m_startError = "the box simulator named no port: " + m_sim.Stderr();
}

int Box::Finish(std::string* summary) {
  int code = m_sim.Wait(60s);
  *summary = m_sim.LastLine();
  // stderr is appended after a newline, so the summary line stays first.
  if (!m_sim.Stderr().empty()) *summary += "\n" + m_sim.Stderr();
  return code;
}

// ---- NorqWineTest ----

void NorqWineTest::SetUp() {
  WineTest::SetUp();
  // m_ready is set only past this point, so TearDown leaves the registry alone when Wine was
  // skipped or failed to start.
  if (IsSkipped() || HasFatalFailure()) return;
  m_ready = true;
  // A test killed half-way (a timeout) may have left its registry behind.
  Restore();
}

void NorqWineTest::TearDown() {
  if (m_ready) Restore();
}

void NorqWineTest::Restore() {
  std::ostringstream lines;
  // In REGEDIT4 a key in brackets with a leading '-' deletes the whole key, and "Name"=- deletes
  // one value.
  lines << "[-HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\Norq.exe]\r\n"
        << "[-HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\portlist.exe]\r\n"
        << "[-HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\norqcli.exe]\r\n"
        << "[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\r\n\"RelayInclude\"=-\r\n"
        << "[-HKEY_CURRENT_USER\\SOFTWARE\\HARVEL]\r\n"
        << "[-HKEY_LOCAL_MACHINE\\Enum]\r\n"
        << Wine::UnregisterPortsLines()
        << "[-HKEY_CLASSES_ROOT\\AppID\\" << kAppIdGuid << "]\r\n"
        << "[-HKEY_CLASSES_ROOT\\AppID\\Norq.EXE]\r\n";
  ImportRegistry(lines.str());
  std::error_code ec;
  // With the error_code overload a missing dosdevices folder ends the loop instead of throwing;
  // only the links whose names begin like seeded device paths, as LinkDevice makes them, are
  // removed.
  for (const auto& entry : fs::directory_iterator(wine().Prefix() + "/dosdevices", ec)) {
    if (entry.path().filename().string().rfind(kSeededPathStart, 0) == 0) fs::remove(entry.path(), ec);
  }
}

void NorqWineTest::ImportRegistry(const std::string& lines) {
  // Numbered files (import-1.reg, import-2.reg, ...) keep each import of a test apart.
  const std::string path = m_dir.File("import-" + std::to_string(++m_imports) + ".reg");
  std::ofstream out(path, std::ios::binary);
  // regedit needs the REGEDIT4 header and the blank line after it; the final CRLF ends the last
  // line.
  out << "REGEDIT4\r\n\r\n" << lines << "\r\n";
  out.close();
  RunResult r = wine().Run("regedit", {"/S", WindowsPath(path)}, kToolTimeout);
  // A non-fatal failure, so the test goes on and shows the lines that were refused.
  if (r.exitCode != 0) ADD_FAILURE() << "regedit could not import\n" << lines << "\n" << r.Describe();
}

std::optional<std::map<std::string, std::string>> NorqWineTest::RegValues(const std::string& key) {
  RunResult r = wine().Run("reg", {"query", key}, kToolTimeout);
  if (r.exitCode != 0) {
    // A missing key gives a quiet nullopt; any other failure of reg is reported too before the
    // same nullopt.
    if (r.out.find("Unable to find") == std::string::npos && r.err.find("Unable to find") == std::string::npos) {
      ADD_FAILURE() << "reg query " << key << " failed\n" << r.Describe();
    }
    return std::nullopt;
  }
  // Value lines: four blanks, the name, four blanks, the type, four blanks, the data.
  std::map<std::string, std::string> values;
  std::istringstream text(r.out);
  std::string line;
  while (std::getline(text, line)) {
    line = TrimEnd(line);
    // Key header lines have no leading blanks and are skipped.
    if (line.rfind("    ", 0) != 0) continue;
    size_t type = line.find("    REG_", 4);
    if (type == std::string::npos) continue;
    // Example: "    port    REG_SZ    COM5" finds the type at 8, so the name is substr(4, 4) =
    // "port"; the next four blanks are at 18, so the data is substr(22) = "COM5".
    std::string name = line.substr(4, type - 4);
    size_t data = line.find("    ", type + 4);
    values[name == "(Default)" ? "" : name] = data == std::string::npos ? "" : line.substr(data + 4);
  }
  return values;
}

std::string NorqWineTest::RegString(const std::string& text) {
  // Example: Z:\tmp\x becomes "Z:\\tmp\\x" with its quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string NorqWineTest::VersionLines(const std::string& exeName, const std::string& version) {
  return "[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\" + exeName + "]\r\n\"Version\"=" + RegString(version) +
         "\r\n";
}

std::string NorqWineTest::SettingsLines(const std::string& port, const std::string& file) {
  // The file value is written even when empty, as "".
  return "[HKEY_CURRENT_USER\\SOFTWARE\\HARVEL\\General]\r\n\"port\"=" + RegString(port) + "\r\n\"file\"=" +
         RegString(file) + "\r\n";
}

void NorqWineTest::ImportWin9xTree() {
  // The file is already in registry-file form, so it goes straight to regedit instead of through
  // ImportRegistry.
  RunResult r = wine().Run("regedit", {"/S", WindowsPath(NORQ_SOURCE_DIR "/tests/ports/win/win9x-enum.reg")}, kToolTimeout);
  if (r.exitCode != 0) ADD_FAILURE() << "regedit could not import win9x-enum.reg\n" << r.Describe();
}

std::string NorqWineTest::SeedPort(const std::vector<std::string>& args) {
  RunResult r = wine().Run(Wine::Win32Program("tests/ports/win/seedport.exe"), args, kToolTimeout);
  std::string path = TrimEnd(r.out);
  if (r.exitCode != 0 || path.rfind("\\\\?\\", 0) != 0) {
    ADD_FAILURE() << "seedport could not seed a port\n" << r.Describe();
    return "";
  }
  return path;
}

void NorqWineTest::LinkDevice(const std::string& devicePath, const std::string& target) {
  // Wine opens "\\?\<name>" through $WINEPREFIX/dosdevices/<name>.
  const std::string link = wine().Prefix() + "/dosdevices/" + devicePath.substr(4);
  std::error_code ec;
  // create_symlink fails on an existing name, so any old link goes first; a missing one is no
  // error here.
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (ec) ADD_FAILURE() << "cannot link " << link << " to " << target << ": " << ec.message();
}

void NorqWineTest::EndProgram(Process& program, const std::string& caption) {
  program.Kill();
  // Polls until the inspector answers exactly "no" for the caption, for up to 20 s; a window still
  // there is a non-fatal failure.
  EXPECT_TRUE(WaitUntil([&] { return wine().Inspect(caption, {"exists"}).lines == std::vector<std::string>{"no"}; },
                        Ms(20000)))
      << "the window \"" << caption << "\" is still on the screen";
}

}  // namespace winetest
