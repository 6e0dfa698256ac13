/*
 * Helpers behind the Norq window tests: they start the box simulator, read and write Norq's
 * settings with Wine's reg tool, start and end Norq.exe, put questions to the inspector, and turn
 * the watch helper's tab-separated lines into Shown states. SetUp checks that the programs are
 * built and clears the settings before each test; TearDown ends Norq and the watcher. Trace parses
 * the watcher's whole output again on every call, and WaitForShown polls it every 50 ms, returning
 * a position that later waits can take as their starting point.
 */
#include "norq_window.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace winetest {

const char* const kNorqCaption = "VEZ-Eviduzurez";

namespace {

// Deleting the parent with /f removes General with it, which is how ForgetSettings clears every
// value at once.
const char* const kSettingsKey = "HKCU\\SOFTWARE\\HARVEL\\General";
const char* const kSettingsParent = "HKCU\\SOFTWARE\\HARVEL";
const Ms kToolTimeout(60000);
// Norq's start includes the discovery of ports; the first start of a session also Wine's.
const Ms kShowTimeout(60000);
// Used by Becomes and WindowGone, which ask again every 50 ms until this runs out.
const Ms kChangeTimeout(30000);

std::string NorqExe() { return Wine::Win32Program("Norq.exe"); }
std::string Helper(const std::string& exe) { return Wine::Win32Program("tests/dialogwine/win/" + exe); }

// getline yields no empty field after a trailing separator, so one is added back: "a\tb\t" gives
// {"a", "b", ""}, keeping a line whose last field is empty at its full count. An empty line gives
// no fields.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!line.empty() && line.back() == separator) parts.push_back("");
  return parts;
}

// Backslash-n, -r and -t become control characters, and any other escaped character stands for
// itself, so a doubled backslash gives one; a lone backslash at the very end is kept as it is.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
  }
  return out;
}

}  // namespace

std::string Id(int id) { return std::to_string(id); }

// Prefixes Wine's Z: drive and turns slashes around: "/tmp/a/image.ird" becomes
// "Z:\tmp\a\image.ird".
std::string WindowsPath(const std::string& linuxPath) {
  std::string path = "Z:" + linuxPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Needs exactly four entries, so a default Shown, whose inputs are empty, is neither all enabled
// nor all disabled.
bool Shown::InputsAre(const std::string& state) const {
  if (inputs.size() != 4) return false;
  for (const std::string& s : inputs)
    if (s != state) return false;
  return true;
}

std::string Shown::Describe() const {
  std::string text = "status \"" + status + "\", percent \"" + percent + "\", bar " + std::to_string(progress) +
                     ", file \"" + file + "\", inputs";
  for (const std::string& s : inputs) text += " " + s;
  return text + ", port line " + std::to_string(portLine);
}

// ---- Box ----

Box::Box(const std::string& image, const std::vector<std::string>& options)
    : m_process([&] {
        // Built in a lambda because the member initializer takes a single expression; the caller's
        // options come after --quiet.
        std::vector<std::string> argv = {NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
      }()) {
  // m_port stays empty when the process did not start or gave no PORT line within 10 s, which Ok()
  // reports.
  if (m_process.Started()) m_port = m_process.WaitForLine("PORT ", Ms(10000));
}

std::string Box::Summary(Ms timeout) {
  if (m_process.Wait(timeout) < 0) return "";
  std::string last = m_process.LastLine();
  // Only a last line opening with "{" counts as the summary; anything else gives "".
  return last.rfind("{", 0) == 0 ? last : "";
}

// ---- the fixture ----

void NorqWindowTest::SetUp() {
  WineTest::SetUp();
  // WineTest::SetUp may skip the test or fail fatally; nothing below should run then.
  if (IsSkipped() || HasFatalFailure()) return;
  for (const std::string& program : {NorqExe(), Helper("watch.exe"), Helper("choosefile.exe")})
    ASSERT_EQ(access(program.c_str(), R_OK), 0)
        << program << " is not built: cmake --build " << Wine::Win32Program("") << " -j2";
  ASSERT_FALSE(Folder().empty()) << "no temporary folder";
  // Every test starts as on a machine where Norq never ran: a value left by an earlier test
  // would change which port is selected and what the file box shows.
  ForgetSettings();
}

void NorqWindowTest::TearDown() { EndNorq(); }

// Can be called more than once: tests call it between table cases and TearDown calls it again, and
// each pointer is checked before use.
void NorqWindowTest::EndNorq() {
  if (m_watch) m_watch->Kill();
  m_watch.reset();
  if (m_norq && m_norq->Running()) {
    m_norq->Kill();
    // The next start must not find this window still on the screen.
    EXPECT_TRUE(WindowGone());
  }
  m_norq.reset();
}

RunResult NorqWindowTest::Reg(const std::vector<std::string>& args) { return wine().Run("reg", args, kToolTimeout); }

void NorqWindowTest::ForgetSettings() {
  // The result of the delete is not checked, since it also fails when the key is already absent;
  // the assertion checks the outcome instead.
  Reg({"delete", kSettingsParent, "/f"});
  ASSERT_FALSE(SettingsKeyExists()) << "the settings key could not be removed";
}

bool NorqWindowTest::SettingsKeyExists() {
  // Wine's reg prints nothing for a key without values: the parent lists it by name instead.
  RunResult r = Reg({"query", kSettingsParent});
  return r.exitCode == 0 && r.out.find("HARVEL\\General") != std::string::npos;
}

void NorqWindowTest::SaveSetting(const std::string& name, const std::string& value) {
  Reg({"add", kSettingsKey, "/v", name, "/t", "REG_SZ", "/d", value, "/f"});
  // Reads the value back, so a failed write shows up here rather than as a wrong window later.
  ASSERT_EQ(Setting(name), value) << "the setting " << name << " could not be written";
}

std::optional<std::string> NorqWindowTest::Setting(const std::string& name) {
  RunResult r = Reg({"query", kSettingsKey, "/v", name});
  if (r.exitCode != 0) return std::nullopt;
  // "    name    REG_SZ    value"
  std::istringstream lines(r.out);
  std::string line;
  const std::string marker = "    REG_SZ    ";
  while (std::getline(lines, line)) {
    // reg's lines may end in CRLF; without removing the \r the value would carry it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    size_t start = line.find_first_not_of(' ');
    // The name is the text between the leading spaces and the marker; "    file    REG_SZ
    // Z:\a.ird" gives name "file" and value "Z:\a.ird". Values of any type other than REG_SZ lack
    // the marker and are never found.
    if (line.substr(start, at - start) == name) return line.substr(at + marker.size());
  }
  return std::nullopt;
}

void NorqWindowTest::StartNorq(const std::string& windowsVersion, const std::vector<std::string>& args) {
  std::string error;
  ASSERT_TRUE(wine().SetWindowsVersion("Norq.exe", windowsVersion, &error)) << error;
  m_norq = wine().Start(NorqExe(), args);
  // On failure, Wait with a zero timeout describes what the process did so far.
  ASSERT_TRUE(wine().WaitForWindow(kNorqCaption, kShowTimeout)) << m_norq->Wait(Ms(0)).Describe();
}

void NorqWindowTest::StartNorqExpectingBox(const std::string& windowsVersion, const std::string& boxCaption) {
  std::string error;
  ASSERT_TRUE(wine().SetWindowsVersion("Norq.exe", windowsVersion, &error)) << error;
  m_norq = wine().Start(NorqExe(), {});
  ASSERT_TRUE(wine().WaitForWindow(boxCaption, kShowTimeout)) << m_norq->Wait(Ms(0)).Describe();
}

InspectorResult NorqWindowTest::Ask(const std::vector<std::string>& commands) {
  return wine().Inspect(kNorqCaption, commands);
}

std::vector<std::string> NorqWindowTest::Lines(const std::vector<std::string>& commands) {
  InspectorResult r = Ask(commands);
  // A failed inspection is recorded as a test failure, but its lines are still returned so the
  // caller's own check also runs.
  EXPECT_TRUE(r.Ok()) << r.Describe();
  return r.lines;
}

std::string NorqWindowTest::One(const std::vector<std::string>& commands) {
  std::vector<std::string> lines = Lines(commands);
  // Any other count becomes text such as "<0 lines>", so an equality check against the expected
  // answer fails and shows the count.
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

bool NorqWindowTest::Becomes(const std::vector<std::string>& commands, const std::vector<std::string>& expected) {
  return WaitUntil([&] { return Ask(commands).lines == expected; }, kChangeTimeout, Ms(50));
}

bool NorqWindowTest::WindowGone() {
  return WaitUntil([&] { return Ask({"exists"}).lines == std::vector<std::string>{"no"}; }, kChangeTimeout, Ms(50));
}

void NorqWindowTest::StartWatching() {
  // After the caption come nine probes, whose order is the order of the nine fields Trace reads:
  // status, percent, bar, file box, the four enabled states in Shown's input order, and the port
  // selection.
  m_watch = wine().Start(Helper("watch.exe"),
                         {kNorqCaption, "text:" + Id(IDC_STATUS_TEXT), "text:" + Id(IDC_PERCENT_TEXT),
                          "progress:" + Id(IDC_PROGRESS), "text:" + Id(IDC_FILE_EDIT),
                          "enabled:" + Id(IDC_CHOOSE_FILE), "enabled:" + Id(IDC_FILE_EDIT),
                          "enabled:" + Id(IDC_LOAD), "enabled:" + Id(IDC_PORT_COMBO), "sel:" + Id(IDC_PORT_COMBO)});
  ASSERT_TRUE(m_watch->WaitForOutput("watching", kShowTimeout)) << m_watch->Wait(Ms(0)).Describe();
}

std::vector<Shown> NorqWindowTest::Trace() {
  std::vector<Shown> trace;
  if (!m_watch) return trace;
  std::istringstream lines(m_watch->Out());
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f = Split(line, '\t');
    // atoi gives 0 for a field that is not a number, so only the field count guards against a
    // malformed line.
    if (f.size() != 9) continue;  // "watching", "gone", or a line still being written
    Shown s;
    s.status = Unescape(f[0]);
    s.percent = Unescape(f[1]);
    s.progress = std::atoi(f[2].c_str());
    s.file = Unescape(f[3]);
    s.inputs = {f[4], f[5], f[6], f[7]};
    s.portLine = std::atoi(f[8].c_str());
    trace.push_back(s);
  }
  return trace;
}

std::optional<size_t> NorqWindowTest::WaitForShown(const std::function<bool(const Shown&)>& condition, Ms timeout,
                                                   size_t from) {
  std::optional<size_t> found;
  // The predicate stores the first matching position at or after from; found stays empty when the
  // timeout passes first.
  WaitUntil(
      [&] {
        std::vector<Shown> trace = Trace();
        for (size_t i = from; i < trace.size(); ++i)
          if (condition(trace[i])) {
            found = i;
            return true;
          }
        return false;
      },
      timeout, Ms(50));
  return found;
}

std::string NorqWindowTest::DescribeTrace() {
  std::string text = "what the window showed, in order:\n";
  for (const Shown& s : Trace()) text += "  " + s.Describe() + "\n";
  return text;
}

}  // namespace winetest
