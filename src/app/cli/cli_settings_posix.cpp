// The norq command's settings file on Linux, and the one-time reading of what older versions
// kept: they emulated the Windows registry in files, with the port in a value file below
// <base>/HKEY_CURRENT_USER/k.software/k.harvel/k.general, where the base was
// $XDG_CONFIG_HOME/norq/registry (~/.config/norq/registry), or for the volatile key they made,
// $XDG_RUNTIME_DIR/norq/registry, else <$TMPDIR or /tmp>/norq-<uid>/registry.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/cli/cli_settings.h"
#include "platform/serial.h"

namespace {

// Far above two lines of settings; keeps a wrong file from being read into memory whole.
constexpr size_t kMaxSettingsFile = 64 * 1024;
// The older store kept a value behind an 8-byte header ("NRQV", the type); the dialog read no
// more than 199 characters of text.
constexpr size_t kOlderHeader = 8;
constexpr size_t kOlderTextLimit = 200;

const char kNewFileText[] =
    "# The norq command's memory: the last port and image it used. norq rewrites the port and\n"
    "# image lines after each start and keeps every other line; comments take a line of their own.\n";

enum class FileState { Missing, Read, Unusable };

// Relative locations would depend on the working folder; the XDG rules say to ignore them.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : std::string();
}

std::string ConfigHome() {
  std::string dir = AbsoluteEnv("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir;
  dir = AbsoluteEnv("HOME");
  if (dir.empty()) {
    const passwd* user = getpwuid(getuid());
    if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') dir = user->pw_dir;
  }
  return dir.empty() ? dir : dir + "/.config";
}

// A small regular file, whole. Opened without blocking: a FIFO in the file's place would
// otherwise hold norq's start until some writer came along.
FileState ReadSmallFile(const std::string& path, size_t limit, bool followLinks, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno == ENOENT ? FileState::Missing : FileState::Unusable;
  struct stat st {};
  FileState state = FileState::Read;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) state = FileState::Unusable;
  text->clear();
  char buffer[4096];
  while (state == FileState::Read) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text->size() + static_cast<size_t>(n) > limit) state = FileState::Unusable;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return state;
}

bool MakeFolders(const std::string& path) {
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file with text through a temporary file in the same folder, renamed over it: a
// reader sees the old file or the new one, never a part, and a write that fails leaves the old
// file as it was. A link (a settings file kept with one's other dotfiles) stays a link: its
// target is replaced.
bool WriteAtomically(const std::string& path, const std::string& text) {
  std::string target = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return false;
    target = real;
    std::free(real);
  }
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string folder = target.substr(0, slash);
  if (!MakeFolders(folder)) return false;
  std::string temp = folder + "/." + target.substr(slash + 1) + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Whoever made the file readable to others meant it; a new one is the user's alone.
  bool ok = stat(target.c_str(), &st) != 0 || fchmod(fd, st.st_mode & 07777) == 0;
  ok = ok && WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The rename itself lasts once the folder is on disk.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// A value of the older store as the dialog read it: any type, text up to its first zero byte.
bool ReadOlderValue(const std::string& path, std::string* text) {
  std::string bytes;
  if (ReadSmallFile(path, kOlderHeader + kOlderTextLimit, false, &bytes) != FileState::Read) return false;
  if (bytes.size() < kOlderHeader || bytes.compare(0, 4, "NRQV") != 0) return false;
  *text = bytes.substr(kOlderHeader, bytes.find('\0', kOlderHeader) - kOlderHeader);
  return !text->empty();
}

// The older store's bases, in the order it looked for a key. Its per-user folder in a shared
// temporary folder is believed only when it is a real folder of ours that nobody else may enter.
std::vector<std::string> OlderBases() {
  std::vector<std::string> bases;
  const std::string config = ConfigHome();
  if (!config.empty()) bases.push_back(config + "/norq/registry");
  const std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    bases.push_back(runtime + "/norq/registry");
  } else {
    std::string tmp = AbsoluteEnv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    const std::string own = tmp + "/norq-" + std::to_string(geteuid());
    struct stat st {};
    if (lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
      bases.push_back(own + "/registry");
  }
  return bases;
}

bool ReadOlderSettings(LastUsed* last) {
  for (const std::string& base : OlderBases()) {
    const std::string key = base + "/HKEY_CURRENT_USER/k.software/k.harvel/k.general";
    const bool port = ReadOlderValue(key + "/v.port", &last->port);
    const bool image = ReadOlderValue(key + "/v.file", &last->image);
    if (port || image) return true;
  }
  return false;
}

std::string AbsoluteImagePath(const std::string& image) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(image, error);
  return error ? image : path.lexically_normal().string();
}

}  // namespace

std::string SettingsPath() {
  const std::string config = ConfigHome();
  return config.empty() ? config : config + "/norq/settings";
}

LastUsed LoadLastUsed() {
  LastUsed last;
  const std::string path = SettingsPath();
  std::string text;
  if (path.empty()) return last;
  switch (ReadSmallFile(path, kMaxSettingsFile, true, &text)) {
    case FileState::Read: {
      const SettingsText settings(text);
      last.port = settings.Get("port");
      last.image = settings.Get("image");
      break;
    }
    case FileState::Missing:
      if (ReadOlderSettings(&last)) {
        SettingsText settings(kNewFileText);
        settings.Set("port", last.port);
        settings.Set("image", last.image);
        WriteAtomically(path, settings.Text());  // when it fails, the older settings are read again next time
      }
      break;
    case FileState::Unusable:
      break;
  }
  return last;
}

bool PortWorthRemembering(const std::string& device) {
  if (platform::IsMachineTerminal(device)) return false;
  // Tests that check what is remembered, over pseudo-terminals, set this.
  const char* pseudo = std::getenv("NORQ_TEST_REMEMBER_PSEUDO_TERMINALS");
  if (pseudo && *pseudo) return true;
  struct stat st {};
  if (stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return true;
  const unsigned kind = major(st.st_rdev);
  // Unix 98 pseudo-terminals (136 to 143), and the old BSD ones (3).
  return !((kind >= 136 && kind <= 143) || kind == 3);
}

bool ForgetPort() {
  const std::string path = SettingsPath();
  std::string text;
  if (path.empty() || ReadSmallFile(path, kMaxSettingsFile, true, &text) != FileState::Read) return false;
  SettingsText settings(text);
  settings.Set("port", "");
  return WriteAtomically(path, settings.Text());
}

bool RememberStart(const PickedPort& port, const std::string& image, bool rememberPort) {
  const std::string path = SettingsPath();
  std::string text;
  if (path.empty()) return false;
  const FileState state = ReadSmallFile(path, kMaxSettingsFile, true, &text);
  // Something we cannot read is not ours to replace.
  if (state == FileState::Unusable) return false;
  SettingsText settings(state == FileState::Read ? text : std::string(kNewFileText));
  bool kept = !rememberPort || settings.Set("port", port.name);
  kept = settings.Set("image", AbsoluteImagePath(image)) && kept;
  return WriteAtomically(path, settings.Text()) && kept;
}
