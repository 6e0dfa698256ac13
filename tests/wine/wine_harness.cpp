// The Wine session of the tests: display, prefix, wineserver, programs, inspector, screenshots.
#include "wine_harness.h"
#include "wine_arch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace winetest {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bump when the template's settings change, so that older templates are rebuilt.
constexpr const char* kTemplateRevision = "norq-wine-template 1";
// A fresh prefix takes Wine some 15 s here; a slow machine gets plenty more.
constexpr Ms kPrefixCreationTimeout(600000);
// The first program of a session also starts Wine's own services.
constexpr Ms kFirstProgramTimeout(180000);
constexpr Ms kToolTimeout(60000);
constexpr int kSkipExitCode = 77;

const char* kCaptionThatNeverExists = "norq wine harness: no such window";

std::string BuildDir() { return NORQ_BUILD_DIR; }
std::string WineDir() { return BuildDir() + "/wine"; }
std::string SharedSessionDir() { return WineDir() + "/session"; }
std::string TestedBuildFile() { return WineDir() + "/tested-build"; }

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteWhole(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

std::string FindInPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// Debian's /usr/bin/wine always execs the 32-bit loader when that is installed, so the
// 64-bit path calls the 64-bit loader itself.
std::string Win32Loader() {
  if (access("/usr/lib/wine/wine", X_OK) == 0) return FindInPath("wine");
  return std::string();
}
std::string Win64Loader() {
  if (access("/usr/lib/wine/wine64", X_OK) == 0) return "/usr/lib/wine/wine64";
  return FindInPath("wine64");
}

// Decided once per process, the same way in ctest's session and in a test binary run by hand.
const ArchDecision& Decision() {
  static const ArchDecision decision = [] {
    WineLoaders loaders;
    loaders.win32 = !Win32Loader().empty();
    loaders.win64 = !Win64Loader().empty();
    return DecideWineArch(getenv("NORQ_WINE_ARCH"), RunProbe(NORQ_WINE_PROBE), loaders, NORQ_WINE_PROBE);
  }();
  return decision;
}

WineArch Arch() { return Decision().arch; }

std::string BuildTree(WineArch arch) {
  return arch == WineArch::Win32 ? NORQ_WIN32_BUILD_DIR : NORQ_WIN64_BUILD_DIR;
}

// A prefix of one word size refuses the other's loader: one template per arch. Each is some
// 600-700 MB, shared by the build trees of this source tree.
std::string TemplateRoot() { return std::string(NORQ_SOURCE_DIR) + "/.wine/" + ArchName(Arch()); }

// The word size of a Windows program from its PE header: 32, 64, or 0 when it is not one.
int PeBits(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char dos[64] = {};
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return 0;
  uint32_t peOffset = dos[60] | (dos[61] << 8) | (dos[62] << 16) | (uint32_t(dos[63]) << 24);
  unsigned char pe[6] = {};
  in.seekg(peOffset);
  if (!in.read(reinterpret_cast<char*>(pe), sizeof pe) || std::memcmp(pe, "PE\0\0", 4) != 0) return 0;
  unsigned machine = pe[4] | (pe[5] << 8);
  return machine == 0x14c ? 32 : machine == 0x8664 ? 64 : 0;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Tail(const std::string& text, size_t max = 3000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// A zombie counts as ended: orphans here may wait a long time to be reaped.
bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

// True when pid is alive and runs the program named (guards against a reused pid).
bool ProcessRuns(pid_t pid, const std::string& program) {
  if (!ProcessAlive(pid)) return false;
  std::string cmdline = ReadWhole("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find(program) != std::string::npos;
}

std::map<std::string, std::string> ReadState(const std::string& dir) {
  std::map<std::string, std::string> state;
  std::istringstream lines(ReadWhole(dir + "/state"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) state[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return state;
}

// Everything needed to start a process, prepared before fork so that the child only calls
// functions that are safe between fork and exec.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string outPath;  // stdout and stderr go to files ("" means /dev/null)
  std::string errPath;
  bool newSession = false;  // daemons: leave the test's session and process group
  int keepFd = -1;          // an inherited descriptor (Xvfb's -displayfd)
};

pid_t Spawn(const Launch& launch, std::string* error) {
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : launch.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const char* outPath = launch.outPath.empty() ? "/dev/null" : launch.outPath.c_str();
  const char* errPath = launch.errPath.empty() ? "/dev/null" : launch.errPath.c_str();

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork failed: ") + strerror(errno);
    return -1;
  }
  if (pid == 0) {
    if (launch.newSession) setsid();
    else setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open(errPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (launch.keepFd >= 0) fcntl(launch.keepFd, F_SETFD, 0);
    execve(argv[0], argv.data(), env.data());
    _exit(127);
  }
  return pid;
}

// Waits for a child; kills its process group when it outlives timeout. -1: killed.
int WaitChild(pid_t pid, Ms timeout, bool* timedOut) {
  int status = 0;
  bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout, Ms(10));
  if (!ended) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (timedOut) *timedOut = true;
    return -1;
  }
  if (timedOut) *timedOut = false;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> BaseEnvironment(const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (set.count(key) || key == "LD_PRELOAD" || key == "WAYLAND_DISPLAY" || key == "LANG" ||
        key.rfind("LC_", 0) == 0)
      continue;
    env.push_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

// Runs a tool to its end with output to logPath; the exit code, or -1 when killed/unstarted.
int RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& logPath, Ms timeout, std::string* error) {
  Launch launch;
  launch.argv = argv;
  launch.env = env;
  launch.outPath = logPath;
  launch.errPath = logPath;
  pid_t pid = Spawn(launch, error);
  if (pid < 0) return -1;
  bool timedOut = false;
  int code = WaitChild(pid, timeout, &timedOut);
  if (timedOut) *error = argv[0] + " did not finish within " + std::to_string(timeout.count() / 1000) + " s";
  return code;
}

std::string Unescape(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    char next = line[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
  }
  return out;
}

// The pieces of a registry file line: a quoted string with \ and " escaped.
std::string RegQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Maps COMn onto the session's symlinks in a registry file that no wineserver has loaded yet;
// Wine's mount manager reads the mapping when the session's services start.
bool MapPortsInRegistryFile(const std::string& systemReg, const std::map<int, std::string>& ports,
                            std::string* error) {
  std::string text = ReadWhole(systemReg);
  if (text.empty()) {
    *error = "cannot read " + systemReg;
    return false;
  }
  std::string values;
  for (const auto& [number, path] : ports) values += "\"COM" + std::to_string(number) + "\"=" + RegQuoted(path) + "\n";
  const std::string header = "\n[Software\\\\Wine\\\\Ports]";
  size_t at = text.find(header);
  if (at == std::string::npos) {
    text += header + " 0\n" + values;
  } else {
    size_t lineEnd = text.find('\n', at + 1);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    size_t insert = lineEnd + 1;
    if (text.compare(insert, 6, "#time=") == 0) insert = text.find('\n', insert) + 1;
    text.insert(std::min(insert, text.size()), values);
  }
  if (!WriteWhole(systemReg, text)) {
    *error = "cannot write " + systemReg;
    return false;
  }
  return true;
}

// PNG of 24-bit pixels from Xvfb's framebuffer file (an XWD image it keeps up to date).
bool XwdToPng(const std::string& xwdPath, const std::string& pngPath, std::string* error) {
  std::string xwd = ReadWhole(xwdPath);
  if (xwd.size() < 100) {
    *error = "no framebuffer image in " + xwdPath;
    return false;
  }
  auto field = [&](int index) {
    const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + index * 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  uint32_t headerSize = field(0), format = field(2), width = field(4), height = field(5);
  uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
  uint32_t redMask = field(14), greenMask = field(15), blueMask = field(16), colors = field(19);
  size_t pixels = size_t(headerSize) + size_t(colors) * 12;
  if (format != 2 || bitsPerPixel != 32 || width == 0 || height == 0 || width > 16384 || height > 16384 ||
      pixels + size_t(bytesPerLine) * height > xwd.size()) {
    *error = "unexpected framebuffer format in " + xwdPath;
    return false;
  }
  auto shiftOf = [](uint32_t mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return shift;
  };
  int rs = shiftOf(redMask), gs = shiftOf(greenMask), bs = shiftOf(blueMask);
  std::vector<unsigned char> raw;
  raw.reserve(size_t(height) * (1 + size_t(width) * 3));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const auto* row = reinterpret_cast<const unsigned char*>(xwd.data()) + pixels + size_t(y) * bytesPerLine;
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * 4;
      uint32_t v = byteOrder == 0 ? (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]
                                  : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      raw.push_back(static_cast<unsigned char>((v & redMask) >> rs));
      raw.push_back(static_cast<unsigned char>((v & greenMask) >> gs));
      raw.push_back(static_cast<unsigned char>((v & blueMask) >> bs));
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    *error = "compressing the screenshot failed";
    return false;
  }
  packed.resize(packedSize);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&png](const char* type, const std::string& data) {
    auto be32 = [](uint32_t v) {
      return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    std::string body = std::string(type, 4) + data;
    png += be32(static_cast<uint32_t>(data.size())) + body;
    png += be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string ihdr;
  for (uint32_t v : {width, height}) ihdr += std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  ihdr += std::string{8, 2, 0, 0, 0};  // 8 bits, RGB, deflate, no filter, no interlace
  chunk("IHDR", ihdr);
  chunk("IDAT", std::string(packed.begin(), packed.end()));
  chunk("IEND", std::string());
  if (!WriteWhole(pngPath, png)) {
    *error = "cannot write " + pngPath;
    return false;
  }
  return true;
}

// Where the wineserver of a prefix listens: Debian's Wine keeps the name of its private folder
// under $TMPDIR in the prefix's "wineserver" file, upstream Wine uses /tmp/.wine-UID.
std::string ServerSocketPath(const std::string& prefix) {
  struct stat st;
  if (stat(prefix.c_str(), &st) != 0) return std::string();
  char id[64];
  std::snprintf(id, sizeof id, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string folder = Trim(ReadWhole(prefix + "/wineserver"));
  if (folder.empty()) return "/tmp/.wine-" + std::to_string(getuid()) + "/" + id + "/socket";
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + folder + "/" + id + "/socket";
}

struct Tools {
  std::string wine, wineserver, xvfb;
};

bool FindTools(Tools* tools, std::string* skip, std::string* failure) {
  tools->wineserver = FindInPath("wineserver");
  tools->xvfb = FindInPath("Xvfb");
  if (FindInPath("wine").empty() && Win64Loader().empty()) {
    *skip = "Wine is not installed, so the Windows tests cannot run (scripts/setup-wine.sh installs it)";
    return false;
  }
  const ArchDecision& decision = Decision();
  if (!decision.ok) {
    *failure = decision.failure;
    return false;
  }
  WineArch arch = decision.arch;
  tools->wine = arch == WineArch::Win32 ? Win32Loader() : Win64Loader();
  if (tools->wineserver.empty() || tools->xvfb.empty()) {
    *failure = std::string("Wine is installed but ") + (tools->xvfb.empty() ? "Xvfb" : "wineserver") +
               " is missing: run scripts/setup-wine.sh";
    return false;
  }
  // Wine's loader of either word size needs the shim of its own size.
  std::string shim = std::string(NORQ_WINE_SHIM_DIR) + "/lib/" +
                     (arch == WineArch::Win32 ? "i386-linux-gnu" : NORQ_WINE_HOST_MULTIARCH) + "/libnorqptyshim.so";
  if (access(shim.c_str(), R_OK) != 0) {
    *failure = "Wine is installed but the pty shim for " + std::string(ArchName(arch)) + " was not built (" + shim +
               "): install gcc-multilib (scripts/setup-wine.sh) and configure the build again";
    return false;
  }
  std::string inspector = Wine::TestProgram("inspector.exe");
  if (access(inspector.c_str(), R_OK) != 0) {
    std::string tree = BuildTree(arch);
    std::string toolchain = arch == WineArch::Win32 ? "mingw-i686" : "mingw-x86_64";
    *failure = "the Windows test programs of " + std::string(BuildTreeName(arch)) + " are not built (" + inspector +
               "): cmake -S " + std::string(NORQ_SOURCE_DIR) + " -B " + tree + " -DCMAKE_TOOLCHAIN_FILE=cmake/" +
               toolchain + ".cmake && cmake --build " + tree + " -j2";
    return false;
  }
  return true;
}

// The wine variables of every call, without the test-only preload.
std::map<std::string, std::string> WineVariables(const std::string& prefix, const std::string& display) {
  const char* debug = getenv("NORQ_WINEDEBUG");
  return {
      {"WINEPREFIX", prefix},
      {"WINEARCH", ArchName(Arch())},
      {"DISPLAY", display},
      {"WINEDEBUG", debug ? debug : "-all"},
      // No Mono or Gecko installer prompts, no menu entries written to the host.
      {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
      // Program arguments and output are UTF-8 (the dialog's captions are Turkish).
      {"LC_ALL", "C.UTF-8"},
  };
}

class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0) flock(m_fd, LOCK_EX);  // another test run may be building the template
  }
  ~FileLock() {
    if (m_fd >= 0) close(m_fd);
  }

 private:
  int m_fd = -1;
};

// A pristine prefix, made once per Wine version; every session gets a copy of it.
// Called with the template lock held.
bool EnsureTemplate(const Tools& tools, const std::string& display, std::string* failure) {
  std::string templateDir = TemplateRoot() + "/template";
  std::string log = TemplateRoot() + "/template.log";
  std::string error;

  std::string versionLog = TemplateRoot() + "/wine-version.log";
  std::error_code ignored;
  fs::remove(versionLog, ignored);
  auto plainEnv = BaseEnvironment({{"LC_ALL", "C.UTF-8"}});
  if (RunTool({tools.wine, "--version"}, plainEnv, versionLog, kToolTimeout, &error) != 0) {
    *failure = "wine --version failed: " + error + Tail(ReadWhole(versionLog));
    return false;
  }
  std::string version = Trim(ReadWhole(versionLog));
  if (version.rfind("wine-", 0) != 0) {
    *failure = "wine --version printed \"" + version + "\" instead of a Wine version: the wine command is broken";
    return false;
  }
  // The arch is part of the stamp: a template is made for one word size only.
  std::string stamp = version + "\n" + kTemplateRevision + "\n" + ArchName(Arch()) + "\n";
  if (ReadWhole(templateDir + "/norq-template-stamp") == stamp) return true;

  std::printf("wine harness: creating the Wine prefix template in %s (once per Wine version)\n",
              templateDir.c_str());
  std::fflush(stdout);
  std::string building = templateDir + ".new";
  fs::remove_all(building, ignored);
  fs::remove(log, ignored);
  auto env = BaseEnvironment(WineVariables(building, display));
  int code = RunTool({tools.wine, "wineboot", "-i"}, env, log, kPrefixCreationTimeout, &error);
  if (code != 0 || !fs::exists(building + "/drive_c")) {
    *failure = "wineboot could not create a Wine prefix (exit " + std::to_string(code) + ") " + error +
               "\nlog " + log + ":\n" + Tail(ReadWhole(log));
    RunTool({tools.wineserver, "-k"}, env, log, kToolTimeout, &error);
    return false;
  }
  // Settings every session wants: no window manager decorations (a close then takes 0.5 s
  // instead of 2.5 s), and a crashing program prints its backtrace instead of waiting in a
  // crash dialog for a click that never comes.
  std::string regFile = TemplateRoot() + "/template-settings.reg";
  WriteWhole(regFile,
             "REGEDIT4\r\n\r\n"
             "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n\"Managed\"=\"N\"\r\n\"Decorated\"=\"Y\"\r\n\r\n"
             "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\r\n\"ShowCrashDialog\"=dword:00000000\r\n\r\n");
  std::string windowsPath = "Z:" + regFile;
  for (char& c : windowsPath)
    if (c == '/') c = '\\';
  code = RunTool({tools.wine, "regedit", "/S", windowsPath}, env, log, kFirstProgramTimeout, &error);
  RunTool({tools.wineserver, "-w"}, env, log, kToolTimeout, &error);
  std::string userReg = ReadWhole(building + "/user.reg");
  if (code != 0 || userReg.find("\"ShowCrashDialog\"=dword:00000000") == std::string::npos) {
    *failure = "could not write the template's registry settings (exit " + std::to_string(code) + ") " + error +
               "\nlog " + log + ":\n" + Tail(ReadWhole(log));
    return false;
  }
  WriteWhole(building + "/norq-template-stamp", stamp);
  fs::remove_all(templateDir, ignored);
  std::error_code renamed;
  fs::rename(building, templateDir, renamed);
  if (renamed) {
    *failure = "cannot move the new template into place: " + renamed.message();
    return false;
  }
  return true;
}

// A session's prefix: hard links to the template's files (fast, no disk), except the
// registry files, which the wineserver rewrites, so each session has its own.
bool CopyTemplate(const std::string& prefix, const std::map<int, std::string>& ports, std::string* failure) {
  std::string templateDir = TemplateRoot() + "/template";
  std::error_code ec;
  fs::remove_all(prefix, ec);
  std::string error;
  std::string log = prefix + ".copy.log";
  int code = RunTool({"/bin/cp", "-al", templateDir, prefix}, BaseEnvironment({}), log, kToolTimeout, &error);
  if (code != 0) {
    *failure = "copying the Wine prefix template failed: " + error + Tail(ReadWhole(log));
    return false;
  }
  fs::remove(log, ec);
  for (const char* reg : {"system.reg", "user.reg", "userdef.reg"}) {
    std::string path = prefix + "/" + reg;
    std::string content = ReadWhole(path);
    fs::remove(path, ec);
    if (!WriteWhole(path, content)) {
      *failure = "cannot write " + path;
      return false;
    }
  }
  // The template's pointer to its wineserver's folder; the session's server writes its own.
  fs::remove(prefix + "/wineserver", ec);
  return MapPortsInRegistryFile(prefix + "/system.reg", ports, failure);
}

// The template is made or replaced and copied under one lock: test runs of other build trees
// of this source tree share it.
bool PrepareSessionPrefix(const Tools& tools, const std::string& display, const std::string& prefix,
                          const std::map<int, std::string>& ports, std::string* failure) {
  std::error_code ec;
  fs::create_directories(TemplateRoot(), ec);
  if (ec) {
    *failure = "cannot create " + TemplateRoot() + ": " + ec.message();
    return false;
  }
  FileLock lock(TemplateRoot() + "/template.lock");
  return EnsureTemplate(tools, display, failure) && CopyTemplate(prefix, ports, failure);
}

pid_t StartXvfb(const Tools& tools, const std::string& dir, std::string* display, std::string* failure) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *failure = std::string("pipe failed: ") + strerror(errno);
    return -1;
  }
  Launch launch;
  launch.argv = {tools.xvfb, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                 "-fbdir", dir};
  launch.env = BaseEnvironment({});
  launch.outPath = dir + "/xvfb.log";
  launch.errPath = launch.outPath;
  launch.newSession = true;
  launch.keepFd = fds[1];
  std::string error;
  pid_t pid = Spawn(launch, &error);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    *failure = "cannot start Xvfb: " + error;
    return -1;
  }
  // Xvfb picks a free display number and writes it to the descriptor once it listens.
  std::string number;
  auto deadline = Clock::now() + Ms(30000);
  while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buffer[32];
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    *failure = "Xvfb did not report a display; its log:\n" + Tail(ReadWhole(dir + "/xvfb.log"));
    return -1;
  }
  *display = ":" + Trim(number);
  return pid;
}

void StopXvfb(pid_t pid) {
  if (!ProcessRuns(pid, "Xvfb")) return;
  kill(pid, SIGTERM);
  if (!WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid || !ProcessAlive(pid); }, Ms(5000)))
    kill(pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
}

// Ends a session's Wine processes and display, and removes its prefix.
void TearDownDir(const std::string& dir, bool removeAll) {
  auto state = ReadState(dir);
  if (state.empty()) {
    if (removeAll) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return;
  }
  std::string error;
  std::string wineserver = FindInPath("wineserver");
  if (!wineserver.empty() && fs::exists(state["prefix"])) {
    auto env = BaseEnvironment(WineVariables(state["prefix"], state["display"]));
    RunTool({wineserver, "-k"}, env, dir + "/teardown.log", kToolTimeout, &error);
    RunTool({wineserver, "-w"}, env, dir + "/teardown.log", kToolTimeout, &error);
  }
  pid_t server = static_cast<pid_t>(atoi(state["wineserver"].c_str()));
  if (server > 0) waitpid(server, nullptr, WNOHANG);  // our own child in a private session
  StopXvfb(static_cast<pid_t>(atoi(state["xvfb"].c_str())));
  std::error_code ec;
  if (removeAll) {
    fs::remove_all(dir, ec);
  } else {
    fs::remove_all(state["prefix"], ec);
    fs::remove(dir + "/state", ec);
  }
}

// Sessions of test processes that died without tearing down.
void SweepAbandonedPrivateSessions() {
  std::error_code ec;
  if (!fs::exists(WineDir(), ec)) return;
  for (const auto& entry : fs::directory_iterator(WineDir(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("private-", 0) != 0) continue;
    pid_t owner = static_cast<pid_t>(atoi(name.c_str() + 8));
    if (!ProcessAlive(owner)) TearDownDir(entry.path().string(), true);
  }
}

std::mutex g_sessionMutex;
std::unique_ptr<Wine> g_session;
std::string g_skip;
std::string g_failure;
bool g_tried = false;

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, Ms timeout, Ms poll) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

std::string RunResult::Describe() const {
  std::ostringstream text;
  text << (started ? "" : "not started; ") << (timedOut ? "timed out and killed; " : "")
       << "exit code " << exitCode << "\n--- stdout ---\n" << Tail(out) << "\n--- stderr ---\n" << Tail(err);
  return text.str();
}

std::string InspectorResult::Describe() const {
  std::ostringstream text;
  text << (timedOut ? "inspector timed out; " : "") << "inspector exit code " << exitCode << "\n--- lines ---\n";
  for (const auto& line : lines) text << line << "\n";
  text << "--- stderr ---\n" << Tail(err);
  return text.str();
}

// ---- Process ----

Process::Process(pid_t pid, std::string outPath, std::string errPath)
    : m_pid(pid), m_outPath(std::move(outPath)), m_errPath(std::move(errPath)) {}

Process::~Process() {
  if (Running()) Kill();
}

bool Process::Running() {
  if (m_ended || m_pid <= 0) return false;
  if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_ended = true;
  return !m_ended;
}

std::string Process::Out() const { return ReadWhole(m_outPath); }
std::string Process::Err() const { return ReadWhole(m_errPath); }

bool Process::WaitForOutput(const std::string& text, Ms timeout) {
  bool seen = false;
  WaitUntil(
      [&] {
        seen = Out().find(text) != std::string::npos;
        return seen || !Running();
      },
      timeout);
  // The program may have printed it just before it ended.
  return seen || Out().find(text) != std::string::npos;
}

void Process::Kill() {
  if (m_ended || m_pid <= 0) return;
  kill(-m_pid, SIGKILL);
  kill(m_pid, SIGKILL);
  waitpid(m_pid, &m_status, 0);
  m_ended = true;
  m_killed = true;
}

RunResult Process::Wait(Ms timeout) {
  if (!WaitUntil([&] { return !Running(); }, timeout, Ms(10))) Kill();
  return Collect();
}

RunResult Process::Collect() {
  RunResult result;
  result.started = m_pid > 0;
  result.timedOut = m_killed;
  if (m_ended && !m_killed) {
    if (WIFEXITED(m_status)) result.exitCode = WEXITSTATUS(m_status);
    else if (WIFSIGNALED(m_status)) result.exitCode = 128 + WTERMSIG(m_status);
  }
  result.out = Out();
  result.err = Err();
  return result;
}

// ---- PtyPair ----

PtyPair::PtyPair() {
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
    m_error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    return;
  }
  char name[128];
  if (ptsname_r(m_master, name, sizeof name) != 0) {
    m_error = "ptsname failed";
    return;
  }
  m_slavePath = name;
  m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_slave < 0) {
    m_error = "cannot open " + m_slavePath + ": " + strerror(errno);
    return;
  }
  // Raw both ways: every byte value passes unchanged, as on a real serial line.
  termios settings;
  tcgetattr(m_slave, &settings);
  cfmakeraw(&settings);
  tcsetattr(m_slave, TCSANOW, &settings);
  int flags = fcntl(m_master, F_GETFL);
  fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  if (m_slave >= 0) close(m_slave);
  if (m_master >= 0) close(m_master);
}

bool PtyPair::WriteAll(const std::vector<uint8_t>& bytes, Ms timeout) {
  size_t done = 0;
  auto deadline = Clock::now() + timeout;
  while (done < bytes.size()) {
    ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{m_master, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
  }
  return true;
}

std::vector<uint8_t> PtyPair::Read(size_t count, Ms timeout) {
  std::vector<uint8_t> got;
  auto deadline = Clock::now() + timeout;
  while (got.size() < count) {
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
    uint8_t buffer[4096];
    ssize_t n = read(m_master, buffer, std::min(sizeof buffer, count - got.size()));
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

bool PtyPair::LineSettings(termios* settings) const { return tcgetattr(m_slave, settings) == 0; }

// ---- Wine ----

std::string Wine::Win32Program(const std::string& relativePath) { return BuildTree(Arch()) + "/" + relativePath; }

std::string Wine::TestedBuild() {
  return std::string(BuildTreeName(Arch())) + " (" + ArchName(Arch()) + ": " + Decision().why + ")";
}

std::string Wine::TestProgram(const std::string& exeName) { return Win32Program("tests/wine/win/" + exeName); }

Wine* Wine::Session(std::string* skip, std::string* failure) {
  std::lock_guard<std::mutex> lock(g_sessionMutex);
  if (!g_tried) {
    g_tried = true;
    Tools tools;
    if (FindTools(&tools, &g_skip, &g_failure)) {
      auto session = std::unique_ptr<Wine>(new Wine());
      if (session->Attach(SharedSessionDir())) {
        g_session = std::move(session);
      } else {
        SweepAbandonedPrivateSessions();
        std::string dir = WineDir() + "/private-" + std::to_string(getpid());
        if (session->Create(dir, &g_failure)) g_session = std::move(session);
      }
    }
  }
  *skip = g_skip;
  *failure = g_failure;
  return g_session.get();
}

bool Wine::Attach(const std::string& dir) {
  auto state = ReadState(dir);
  if (state.empty()) return false;
  pid_t xvfb = static_cast<pid_t>(atoi(state["xvfb"].c_str()));
  if (!ProcessRuns(xvfb, "Xvfb") || !fs::exists(state["prefix"] + "/system.reg")) return false;
  // A session of the other word size (NORQ_WINE_ARCH set differently) is not ours to join.
  if (state["arch"] != ArchName(Arch())) return false;
  m_loader = Arch() == WineArch::Win32 ? Win32Loader() : Win64Loader();
  m_dir = dir;
  m_prefix = state["prefix"];
  m_display = state["display"];
  m_xvfb = xvfb;
  m_owned = false;
  return true;
}

bool Wine::Create(const std::string& dir, std::string* failure) {
  Tools tools;
  std::string skip;
  if (!FindTools(&tools, &skip, failure)) {
    if (failure->empty()) *failure = skip;
    return false;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir + "/logs", ec);
  if (ec) {
    *failure = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  m_dir = dir;
  m_prefix = dir + "/prefix";
  m_loader = tools.wine;
  m_owned = true;

  m_xvfb = StartXvfb(tools, dir, &m_display, failure);
  if (m_xvfb < 0) return false;
  // From here on a failure tears down what is already running.
  std::string state = "arch=" + std::string(ArchName(Arch())) + "\nprefix=" + m_prefix + "\ndisplay=" + m_display +
                      "\nxvfb=" + std::to_string(m_xvfb) + "\n";
  WriteWhole(dir + "/state", state);

  std::map<int, std::string> ports;
  for (int number : kMappedComPorts) ports[number] = dir + "/com" + std::to_string(number);
  if (!PrepareSessionPrefix(tools, m_display, m_prefix, ports, failure)) {
    TearDownDir(dir, false);
    return false;
  }
  // A persistent wineserver keeps Wine's services up between the programs of the run. It runs
  // in the foreground of a process group of its own, never as a session leader: it opens the
  // test's pty itself, and a session leader without a terminal would take the pty as its
  // controlling terminal and get a hang-up (and dump all its objects into its log) each time
  // a test closes its pty.
  std::string log = dir + "/wineserver.log";
  Launch launch;
  launch.argv = {tools.wineserver, "-f", "-p"};
  launch.env = BaseEnvironment(WineVariables(m_prefix, m_display));
  launch.outPath = log;
  launch.errPath = log;
  std::string error;
  pid_t server = Spawn(launch, &error);
  if (server < 0) {
    *failure = "cannot start the wineserver: " + error;
    TearDownDir(dir, false);
    return false;
  }
  WriteWhole(dir + "/state", state + "wineserver=" + std::to_string(server) + "\n");
  bool serverExited = false;
  WaitUntil(
      [&] {
        serverExited = waitpid(server, nullptr, WNOHANG) == server;
        return serverExited || access(ServerSocketPath(m_prefix).c_str(), F_OK) == 0;
      },
      Ms(10000));
  if (serverExited) {
    *failure = "the wineserver ended at once; its log:\n" + Tail(ReadWhole(log));
    TearDownDir(dir, false);
    return false;
  }

  // The first program starts Wine's services; it also proves that our programs run at all
  // (without wine32 the 32-bit ones print nothing and still exit 0).
  auto probe = Start(TestProgram("inspector.exe"), {kCaptionThatNeverExists, "exists"});
  RunResult result = probe->Wait(kFirstProgramTimeout);
  if (Trim(result.out) != "no") {
    *failure = Arch() == WineArch::Win32
                   ? "Wine is installed but does not run our 32-bit Windows programs (is wine32:i386 installed? "
                     "scripts/setup-wine.sh installs it). The probe run gave: " + result.Describe()
                   : "Wine is installed but wine64 does not run our 64-bit Windows programs (is wine64 installed? "
                     "scripts/setup-wine.sh installs it). The probe run gave: " + result.Describe();
    TearDownDir(dir, false);
    return false;
  }
  return true;
}

Wine::~Wine() {
  if (m_owned) TearDownDir(m_dir, true);
}

std::vector<std::string> Wine::Environment(const std::map<std::string, std::string>& extra) const {
  auto variables = WineVariables(m_prefix, m_display);
  // The pty shim for every Wine process; ld.so picks the build of the process's word size
  // ($LIB is lib/i386-linux-gnu or lib/x86_64-linux-gnu), so no process warns about the other.
  variables["LD_PRELOAD"] = std::string(NORQ_WINE_SHIM_DIR) + "/$LIB/libnorqptyshim.so";
  for (const auto& [key, value] : extra) variables[key] = value;
  return BaseEnvironment(variables);
}

std::unique_ptr<Process> Wine::Start(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extraEnv) {
  unsigned number = ++m_runs;
  std::string base = m_dir + "/logs/" + std::to_string(getpid()) + "-" + std::to_string(number) + "-" +
                     fs::path(program).filename().string();
  Launch launch;
  launch.argv = {m_loader, program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = Environment(extraEnv);
  launch.outPath = base + ".out";
  launch.errPath = base + ".err";
  std::error_code ec;
  fs::remove(launch.outPath, ec);
  fs::remove(launch.errPath, ec);
  std::string error;
  // wine64 answers a 32-bit program only with "ShellExecuteEx failed: Internal error".
  int bits = PeBits(program);
  int sessionBits = Arch() == WineArch::Win32 ? 32 : 64;
  if (bits != 0 && bits != sessionBits) {
    WriteWhole(launch.errPath, program + " is a " + std::to_string(bits) + "-bit Windows program, but this Wine session "
                                         "runs " + std::to_string(sessionBits) + "-bit ones (" + Decision().why +
                                         "): run the copy in " + BuildTree(Arch()));
    return std::make_unique<Process>(-1, launch.outPath, launch.errPath);
  }
  pid_t pid = Spawn(launch, &error);
  if (pid < 0) WriteWhole(launch.errPath, error);
  return std::make_unique<Process>(pid, launch.outPath, launch.errPath);
}

RunResult Wine::Run(const std::string& program, const std::vector<std::string>& args, Ms timeout) {
  RunResult result = Start(program, args)->Wait(timeout);
  // Under wine64, starting one of Wine's own tools by name (reg) now and then fails in Wine's
  // launcher, before the tool runs: "ShellExecuteEx failed: Internal error". The tool did
  // nothing, so it is started once more; a program of ours is never retried.
  const bool builtinTool = program.find('/') == std::string::npos;
  if (builtinTool && (result.out + result.err).find("ShellExecuteEx failed") != std::string::npos)
    result = Start(program, args)->Wait(timeout);
  return result;
}

InspectorResult Wine::Inspect(const std::string& caption, const std::vector<std::string>& commands, Ms timeout) {
  std::vector<std::string> args = {caption};
  args.insert(args.end(), commands.begin(), commands.end());
  RunResult run = Run(TestProgram("inspector.exe"), args, timeout);
  InspectorResult result;
  result.timedOut = run.timedOut;
  result.exitCode = run.exitCode;
  result.err = run.err;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.lines.push_back(Unescape(line));
  }
  return result;
}

bool Wine::WaitForWindow(const std::string& caption, Ms timeout) {
  return WaitUntil(
      [&] {
        InspectorResult r = Inspect(caption, {"exists"});
        return r.Ok() && r.lines == std::vector<std::string>{"yes"};
      },
      timeout, Ms(100));
}

bool Wine::PointComAt(int comNumber, const std::string& devicePath, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  if (std::find(std::begin(kMappedComPorts), std::end(kMappedComPorts), comNumber) == std::end(kMappedComPorts)) {
    *error = "only COM5, COM6 and COM11 to COM16 are mapped in the test prefix";
    return false;
  }
  std::string link = m_dir + "/com" + std::to_string(comNumber);
  std::string temporary = link + ".new";
  unlink(temporary.c_str());
  // A new link renamed over the old one: the port never points nowhere in between.
  if (symlink(devicePath.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0) {
    *error = "cannot point " + link + " at " + devicePath + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool Wine::SetWindowsVersion(const std::string& exeName, const std::string& version, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  static const char* known[] = {"win95", "win98", "winme", "nt40", "win2k", "winxp", "vista", "win7", "win8", "win81", "win10"};
  if (std::find(std::begin(known), std::end(known), version) == std::end(known)) {
    *error = "unknown Windows version \"" + version + "\"";
    return false;
  }
  if (exeName.empty() || exeName.find_first_of("\\/\"") != std::string::npos) {
    *error = "not a program file name: \"" + exeName + "\"";
    return false;
  }
  std::string key = "HKCU\\Software\\Wine\\AppDefaults\\" + exeName;
  RunResult add = Run("reg", {"add", key, "/v", "Version", "/d", version, "/f"}, kToolTimeout);
  RunResult query = Run("reg", {"query", key, "/v", "Version"}, kToolTimeout);
  // reg's exit code alone proves nothing under a broken Wine: read the value back.
  if (add.exitCode != 0 || query.out.find(version) == std::string::npos) {
    *error = "setting the Windows version failed:\n" + add.Describe() + "\n" + query.Describe();
    return false;
  }
  return true;
}

std::string Wine::RegisterUsbPort(const UsbPortRegistration& port, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  const std::string com = "COM" + std::to_string(port.comNumber);
  std::string upperVid = port.vendorId, upperPid = port.productId;
  for (char& c : upperVid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : upperPid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ids = "VID_" + upperVid + "&PID_" + upperPid;
  std::vector<std::string> args = {com, "USB Serial Port (" + com + ")"};
  if (port.ftdi) {
    // FTDI's bus driver makes a child device per channel, its serial number with the channel's
    // letter appended.
    args.insert(args.end(), {"USB Serial Port", port.hubLocation, "--instance",
                             "FTDIBUS\\VID_" + upperVid + "+PID_" + upperPid + "+" + port.serial + "A\\0000",
                             "--hardware-id", "FTDIBUS\\COMPORT&" + ids, "--mfg", "FTDI", "--service", "FTSER2K"});
    if (port.latencyTimerMs >= 0) args.insert(args.end(), {"--latency", std::to_string(port.latencyTimerMs)});
  } else {
    args.insert(args.end(), {"USB Serial Device", port.hubLocation, "--instance", "USB\\" + ids + "\\" + port.serial,
                             "--hardware-id", "USB\\" + ids + "&REV_0100", "--mfg", "Microsoft", "--service",
                             "usbser"});
  }
  RunResult r = Run(Win32Program("tests/ports/win/seedport.exe"), args, kToolTimeout);
  std::string path = r.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (r.exitCode != 0 || path.rfind("\\\\?\\", 0) != 0) {
    *error = "seedport could not register " + com + ":\n" + r.Describe();
    return "";
  }
  return path;
}

std::string Wine::UnregisterPortsLines() {
  // Seeded devices: ROOT\PORTS, FTDI's bus, and the USB ids RegisterUsbPort gives usbser ports
  // (Wine's own USB devices, if any, are left alone); their interfaces go with the class key.
  return "[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\ROOT\\PORTS]\r\n"
         "[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\FTDIBUS]\r\n"
         "[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB\\VID_2341&PID_0043]\r\n"
         "[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
         "{86E0D1E0-8089-11D0-9CE4-08003E301F73}]\r\n";
}

bool Wine::UnregisterPorts(std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  const std::string path = m_dir + "/unregister-ports.reg";
  {
    std::ofstream out(path, std::ios::binary);
    out << "REGEDIT4\r\n\r\n" << UnregisterPortsLines() << "\r\n";
  }
  std::string windowsPath = "Z:" + path;
  for (char& c : windowsPath)
    if (c == '/') c = '\\';
  RunResult r = Run("regedit", {"/S", windowsPath}, kToolTimeout);
  if (r.exitCode != 0) {
    *error = "regedit could not remove the registered ports:\n" + r.Describe();
    return false;
  }
  return true;
}

std::string Wine::Screenshot(const std::string& name, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  std::string dir = BuildDir() + "/artifacts/wine";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string path = dir + "/" + name + ".png";
  if (!XwdToPng(m_dir + "/Xvfb_screen0", path, error)) return std::string();
  return path;
}

int Wine::StartSharedSession() {
  std::string dir = SharedSessionDir();
  if (!ReadState(dir).empty()) {
    std::printf("wine session: ending the previous session in %s\n", dir.c_str());
    TearDownDir(dir, false);
  }
  std::error_code ec;
  fs::remove(TestedBuildFile(), ec);
  Tools tools;
  std::string skip, failure;
  if (!FindTools(&tools, &skip, &failure)) {
    if (!skip.empty()) {
      std::printf("wine session: %s; the Wine tests will skip\n", skip.c_str());
      return kSkipExitCode;
    }
    std::printf("wine session: FAILED: %s\n", failure.c_str());
    return 1;
  }
  std::printf("wine session: testing %s under %s, in %s\n", TestedBuild().c_str(), tools.wine.c_str(), dir.c_str());
  std::fflush(stdout);
  auto start = Clock::now();
  Wine session;
  bool created = session.Create(dir, &failure);
  // The session outlives this program until wine_session stop; after a failure Create has
  // already ended what it started, and the logs stay for reading.
  session.m_owned = false;
  if (!created) {
    std::printf("wine session: FAILED: %s\n", failure.c_str());
    return 1;
  }
  auto seconds = std::chrono::duration_cast<Ms>(Clock::now() - start).count() / 1000.0;
  std::printf("wine session: ready on display %s, prefix %s (%.1f s)\n", session.m_display.c_str(),
              session.m_prefix.c_str(), seconds);
  // What the Wine tests of this run are tested against, for the test command to print at its end.
  WriteWhole(TestedBuildFile(), TestedBuild() + "\n");
  return 0;
}

int Wine::StopSharedSession() {
  std::string dir = SharedSessionDir();
  if (ReadState(dir).empty()) {
    std::printf("wine session: none running in %s\n", dir.c_str());
    return 0;
  }
  TearDownDir(dir, false);
  std::printf("wine session: ended (logs stay in %s)\n", dir.c_str());
  return 0;
}

void WineTest::SetUp() {
  std::string skip, failure;
  m_wine = Wine::Session(&skip, &failure);
  if (!m_wine) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "Wine session could not be set up: " << failure;
  }
}

}  // namespace winetest
