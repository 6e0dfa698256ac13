// The registry on Linux: a small store of folders and files with the Windows registry's
// semantics, where the `norq` command keeps its last port and file.
//
// Layout below a base folder (one for persistent keys, one for volatile keys):
//   <base>/HKEY_CURRENT_USER/k.software/k.harvel/k.general/   one folder per key
//                                                   #name     the key's name as first written
//                                                   v.port    one file per value
//   The root folders are HKEY_CLASSES_ROOT, HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
//   Key folders are named "k." + the name in ASCII lower case, value files "v." + the value
//   name in lower case ("v." alone for the default value), so names compare without regard to
//   case as on Windows, while #name keeps the spelling for enumeration. Our own files begin
//   with '#', so no key or value can collide with them. A value file is "NRQV", the type as
//   4 bytes little-endian, then the data. Names that could not stay a single file name are
//   refused with ERROR_INVALID_NAME: empty path parts, "." and "..", '/', control characters,
//   more than 253 bytes. Values are written to a temporary file and renamed into place.
//
// Where the bases are (the first that is set and absolute wins):
//   persistent: $NORQ_REGISTRY_DIR; $XDG_CONFIG_HOME/norq/registry; $HOME/.config/norq/registry
//   volatile:   $NORQ_REGISTRY_VOLATILE_DIR; $XDG_RUNTIME_DIR/norq/registry (removed at log-out,
//               as a volatile key is); else <$TMPDIR or /tmp>/norq-<uid>/registry, used only
//               while norq-<uid> is a real folder of ours that nobody else may enter.
// All three roots live in the user's own bases: on Linux nothing needs machine-wide entries,
// and a store the user cannot write would only turn every registration into a failure.
//
// A volatile key below a persistent one sits in the volatile base under folders that merely
// repeat the persistent path (they carry no #name and are no keys). A key is looked up in the
// persistent base first, then in the volatile one; one that exists keeps its kind. Handles
// hold their key folder open, so its inode number stays taken and tells that folder apart from
// any made later: a handle to a deleted key fails with ERROR_KEY_DELETED even if a key of the
// same name has been made since.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/registry.h"

namespace platform {
namespace {

const char* const kRootFolders[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};
const char kMagic[4] = {'N', 'R', 'Q', 'V'};
constexpr size_t kHeaderSize = 8;
// A file name holds 255 bytes; two go to the "k."/"v." prefix.
constexpr size_t kMaxNameLength = 253;
// Far above anything the system stores; keeps a damaged file from claiming gigabytes.
constexpr off_t kMaxValueFile = 16 * 1024 * 1024;

LONG FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A key or value name that can become part of a file name without leaving its folder.
bool IsSafeName(const std::string& name, bool allowBackslash) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '/') return false;
    if (c == '\\' && !allowBackslash) return false;
  }
  return true;
}

struct Component {
  std::string canon;    // folder name without its prefix
  std::string display;  // as the caller wrote it
};

// Splits "a\b\c" into checked components; NULL and "" give none.
LONG SplitKeyPath(const char* path, std::vector<Component>& out) {
  out.clear();
  if (path == nullptr || *path == '\0') return ERROR_SUCCESS;
  std::string rest = path;
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find('\\', start);
    std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!IsSafeName(part, false)) return ERROR_INVALID_NAME;
    out.push_back({Lower(part), part});
    if (end == std::string::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

LONG ValueFileName(const char* name, std::string& out) {
  if (name == nullptr || *name == '\0') {
    out = "v.";
    return ERROR_SUCCESS;
  }
  const std::string text = name;
  if (!IsSafeName(text, true)) return ERROR_INVALID_NAME;
  out = "v." + Lower(text);
  return ERROR_SUCCESS;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // Relative locations would depend on the working folder; XDG says to ignore them.
  if (value == nullptr || value[0] != '/') return std::string();
  return value;
}

std::string PersistentBase() {
  std::string dir = Env("NORQ_REGISTRY_DIR");
  if (!dir.empty()) return dir;
  dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir + "/norq/registry";
  dir = Env("HOME");
  if (dir.empty()) {
    const passwd* user = getpwuid(getuid());
    if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') dir = user->pw_dir;
  }
  if (dir.empty()) return std::string();
  return dir + "/.config/norq/registry";
}

// Where volatile keys go. guard is the shared-folder entry that must be checked before use
// (empty when the place is the user's own).
void VolatileBase(std::string& base, std::string& guard) {
  guard.clear();
  base = Env("NORQ_REGISTRY_VOLATILE_DIR");
  if (!base.empty()) return;
  base = Env("XDG_RUNTIME_DIR");
  if (!base.empty()) {
    base += "/norq/registry";
    return;
  }
  std::string tmp = Env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  guard = tmp + "/norq-" + std::to_string(geteuid());
  base = guard + "/registry";
}

// The per-user folder in a shared temporary folder: anyone may have made it first, or put a
// link there. Use it only when it is a real folder of ours that only we may enter.
LONG CheckGuard(const std::string& guard, bool create) {
  if (guard.empty()) return ERROR_SUCCESS;
  if (create && mkdir(guard.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
  struct stat st {};
  if (lstat(guard.c_str(), &st) != 0) return FromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

bool IsDir(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out != nullptr) *out = st;
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Volatile folders that carry #name are keys; the others only lead to deeper volatile keys.
bool IsVolatileKeyDir(const std::string& path, struct stat* out = nullptr) {
  return IsDir(path, out) && IsFile(path + "/#name");
}

LONG MakeDirs(const std::string& path) {
  if (path.empty() || path[0] != '/') return ERROR_ACCESS_DENIED;
  size_t pos = 1;
  for (;;) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
    if (pos == std::string::npos) break;
    ++pos;
  }
  return IsDir(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Readers see the old file or the new one, never a half-written one.
LONG WriteFileAtomic(const std::string& dir, const std::string& name, const std::string& head,
                     const BYTE* data, size_t size) {
  std::string temp = dir + "/#tmp.XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  bool ok = WriteAll(fd, head.data(), head.size()) && (size == 0 || WriteAll(fd, data, size));
  int error = ok ? 0 : (errno != 0 ? errno : EIO);
  if (ok && fsync(fd) != 0) {
    ok = false;
    error = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), (dir + "/" + name).c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    return FromErrno(error);
  }
  return ERROR_SUCCESS;
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string& out) {
  // Without O_NONBLOCK a FIFO put in the place of a settings file would hold the start for ever;
  // only a regular file is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out.clear();
  char buffer[512];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > limit) ok = false;
    if (n <= 0 || !ok) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Removes a folder of ours and what is in it; links are removed, never followed.
void RemoveTree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      const std::string child = path + "/" + name;
      if (IsDir(child)) {
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
  }
  rmdir(path.c_str());
}

// Where a key is: its root, the bases as they were when it was opened, and its folder path.
struct Location {
  int root = 0;
  std::string persistentBase;
  std::string volatileBase;
  std::string volatileGuard;
  std::vector<std::string> path;  // canonical names
  bool isVolatile = false;
  DWORD access = 0;

  std::string Dir(bool inVolatile) const {
    std::string dir = (inVolatile ? volatileBase : persistentBase) + "/" + kRootFolders[root];
    for (const std::string& part : path) dir += "/k." + part;
    return dir;
  }
  std::string Dir() const { return Dir(isVolatile); }
  bool VolatileUsable() const { return CheckGuard(volatileGuard, false) == ERROR_SUCCESS; }
};

struct KeyObject {
  ~KeyObject() {
    if (folder >= 0) close(folder);
  }
  Location location;
  int folder = -1;  // the key folder, open; none for a root
  dev_t device = 0;
  ino_t inode = 0;
};

#ifdef O_PATH
constexpr int kFolderOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// A folder path that reaches the key at loc.path, found in either base.
bool FindKey(Location& loc, struct stat* st) {
  if (loc.path.empty()) return true;  // the roots always exist
  if (!loc.isVolatile && !loc.persistentBase.empty() && IsDir(loc.Dir(false), st)) return true;
  if (!loc.volatileBase.empty() && loc.VolatileUsable() && IsVolatileKeyDir(loc.Dir(true), st)) {
    loc.isVolatile = true;
    return true;
  }
  return false;
}

// The canonical names of a key's subkeys, in order, from both bases.
std::vector<std::string> ListSubkeys(const Location& loc) {
  std::vector<std::string> names;
  auto collect = [&](bool inVolatile) {
    const std::string dir = loc.Dir(inVolatile);
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return;
    while (dirent* entry = readdir(handle)) {
      const std::string name = entry->d_name;
      if (name.size() < 3 || name.compare(0, 2, "k.") != 0) continue;
      const std::string child = dir + "/" + name;
      if (inVolatile ? IsVolatileKeyDir(child) : IsDir(child)) names.push_back(name.substr(2));
    }
    closedir(handle);
  };
  if (!loc.isVolatile && !loc.persistentBase.empty()) collect(false);
  if (!loc.volatileBase.empty() && loc.VolatileUsable()) collect(true);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

class FileRegistry final : public Registry {
 public:
  ~FileRegistry() override {
    for (KeyObject* object : m_live) delete object;
  }

  LONG OpenKey(HKEY parent, const char* path, DWORD access, HKEY* out) override {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    Location loc;
    LONG result = Lookup(parent, loc);
    if (result != ERROR_SUCCESS) return result;
    std::vector<Component> parts;
    result = SplitKeyPath(path, parts);
    if (result != ERROR_SUCCESS) return result;
    for (const Component& part : parts) {
      loc.path.push_back(part.canon);
      if (!FindKey(loc, nullptr)) return ERROR_FILE_NOT_FOUND;
    }
    if (parts.empty() && !loc.path.empty() && !FindKey(loc, nullptr)) return ERROR_KEY_DELETED;
    loc.access = access;
    if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0 && !loc.path.empty() &&
        ::access(loc.Dir().c_str(), W_OK) != 0) {
      return ERROR_ACCESS_DENIED;  // as Windows refuses write access to a key one may only read
    }
    return Track(loc, out);
  }

  LONG CreateKey(HKEY parent, const char* path, DWORD options, DWORD access, HKEY* out) override {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if ((options & ~REG_OPTION_VOLATILE) != 0) return ERROR_INVALID_PARAMETER;
    Location loc;
    LONG result = Lookup(parent, loc);
    if (result != ERROR_SUCCESS) return result;
    std::vector<Component> parts;
    result = SplitKeyPath(path, parts);
    if (result != ERROR_SUCCESS) return result;
    const bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
    const DWORD parentAccess = loc.access;
    for (const Component& part : parts) {
      const bool parentVolatile = loc.isVolatile;
      loc.path.push_back(part.canon);
      if (FindKey(loc, nullptr)) continue;
      if ((parentAccess & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      if (parentVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      result = MakeKey(loc, part.display, wantVolatile);
      if (result != ERROR_SUCCESS) return result;
    }
    if (parts.empty() && !loc.path.empty() && !FindKey(loc, nullptr)) return ERROR_KEY_DELETED;
    loc.access = access;
    return Track(loc, out);
  }

  LONG QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) override {
    Location loc;
    LONG result = Lookup(key, loc);
    if (result != ERROR_SUCCESS) return result;
    if ((loc.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    std::string file;
    result = ValueFileName(name, file);
    if (result != ERROR_SUCCESS) return result;
    // Non-blocking: a FIFO in a value's place is refused by ReadValue instead of waited on.
    const int fd = open((loc.Dir() + "/" + file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ELOOP ? ERROR_REGISTRY_CORRUPT : FromErrno(errno);
    result = ReadValue(fd, type, data, size);
    close(fd);
    return result;
  }

  LONG SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) override {
    Location loc;
    LONG result = Lookup(key, loc);
    if (result != ERROR_SUCCESS) return result;
    if ((loc.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    std::string file;
    result = ValueFileName(name, file);
    if (result != ERROR_SUCCESS) return result;
    const std::string dir = loc.Dir();
    if (loc.path.empty()) {  // a root's folder is made when first needed
      if (loc.persistentBase.empty()) return ERROR_ACCESS_DENIED;
      result = MakeDirs(dir);
      if (result != ERROR_SUCCESS) return result;
    }
    std::string head(kMagic, sizeof kMagic);
    for (int shift = 0; shift < 32; shift += 8) head += static_cast<char>((type >> shift) & 0xFF);
    return WriteFileAtomic(dir, file, head, data, size);
  }

  LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* size) override {
    Location loc;
    LONG result = Lookup(key, loc);
    if (result != ERROR_SUCCESS) return result;
    if ((loc.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    if (name == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    const std::vector<std::string> names = ListSubkeys(loc);
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    Location child = loc;
    child.path.push_back(names[index]);
    FindKey(child, nullptr);
    std::string display;
    if (!ReadSmallFile(child.Dir() + "/#name", kMaxNameLength, display) || Lower(display) != names[index] ||
        !IsSafeName(display, false)) {
      display = names[index];  // a missing or damaged #name: the folder's own name will do
    }
    if (display.size() + 1 > *size) {
      *size = static_cast<DWORD>(display.size() + 1);  // the buffer it takes, terminator included
      return ERROR_MORE_DATA;
    }
    std::memcpy(name, display.c_str(), display.size() + 1);
    *size = static_cast<DWORD>(display.size());
    return ERROR_SUCCESS;
  }

  LONG DeleteKey(HKEY parent, const char* path) override {
    Location loc;
    LONG result = Lookup(parent, loc);
    if (result != ERROR_SUCCESS) return result;
    std::vector<Component> parts;
    result = SplitKeyPath(path, parts);
    if (result != ERROR_SUCCESS) return result;
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    for (const Component& part : parts) {
      loc.path.push_back(part.canon);
      if (!FindKey(loc, nullptr)) return ERROR_FILE_NOT_FOUND;
    }
    if (!ListSubkeys(loc).empty()) return ERROR_ACCESS_DENIED;  // as Windows: subkeys first
    const std::string dir = loc.Dir();
    Location parentLoc = loc;
    parentLoc.path.pop_back();
    // Move the folder out of the way in one step, then clear it: nobody sees half a key.
    std::string grave = parentLoc.Dir(loc.isVolatile) + "/#del.XXXXXX";
    if (mkdtemp(grave.data()) == nullptr) return FromErrno(errno);
    if (rename(dir.c_str(), grave.c_str()) != 0) {
      const int error = errno;
      rmdir(grave.c_str());
      return FromErrno(error);
    }
    RemoveTree(grave);
    // A persistent key may have left folders that led to volatile keys below it.
    if (!loc.isVolatile && !loc.volatileBase.empty() && loc.VolatileUsable()) {
      const std::string shadow = loc.Dir(true);
      if (IsDir(shadow) && !IsFile(shadow + "/#name")) RemoveTree(shadow);
    }
    return ERROR_SUCCESS;
  }

  LONG CloseKey(HKEY key) override {
    if (RootIndex(key) >= 0) return ERROR_SUCCESS;  // predefined keys are never really open
    auto* object = reinterpret_cast<KeyObject*>(key);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_live.erase(object) == 0) return ERROR_INVALID_HANDLE;
    delete object;
    return ERROR_SUCCESS;
  }

 private:
  static int RootIndex(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) return 0;
    if (key == HKEY_CURRENT_USER) return 1;
    if (key == HKEY_LOCAL_MACHINE) return 2;
    return -1;
  }

  // Turns a handle into its key's place; a handle that is not ours is never dereferenced.
  LONG Lookup(HKEY key, Location& loc) {
    const int root = RootIndex(key);
    if (root >= 0) {
      loc = Location();
      loc.root = root;
      loc.persistentBase = PersistentBase();
      VolatileBase(loc.volatileBase, loc.volatileGuard);
      loc.access = 0xFFFFFFFFu;
      return ERROR_SUCCESS;
    }
    auto* object = reinterpret_cast<KeyObject*>(key);
    dev_t device = 0;
    ino_t inode = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (key == nullptr || m_live.count(object) == 0) return ERROR_INVALID_HANDLE;
      loc = object->location;
      device = object->device;
      inode = object->inode;
    }
    if (loc.path.empty()) return ERROR_SUCCESS;
    struct stat st {};
    if (!IsDir(loc.Dir(), &st) || st.st_dev != device || st.st_ino != inode ||
        (loc.isVolatile && !IsFile(loc.Dir() + "/#name"))) {
      return ERROR_KEY_DELETED;
    }
    return ERROR_SUCCESS;
  }

  // A new handle to the key at loc, which was just found.
  LONG Track(const Location& loc, HKEY* out) {
    auto* object = new KeyObject;
    object->location = loc;
    if (!loc.path.empty()) {
      object->folder = open(loc.Dir().c_str(), kFolderOpenFlags);
      struct stat st {};
      if (object->folder < 0 || fstat(object->folder, &st) != 0) {
        const int error = errno;
        delete object;
        return error == ENOENT ? ERROR_KEY_DELETED : FromErrno(error);
      }
      object->device = st.st_dev;
      object->inode = st.st_ino;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live.insert(object);
    *out = reinterpret_cast<HKEY>(object);
    return ERROR_SUCCESS;
  }

  // Makes the missing key at loc.path, whose parent exists. Its kind follows the parent's
  // (below a volatile key everything is volatile) or the caller's wish.
  static LONG MakeKey(Location& loc, const std::string& display, bool wantVolatile) {
    loc.isVolatile = loc.isVolatile || wantVolatile;
    const std::string base = loc.isVolatile ? loc.volatileBase : loc.persistentBase;
    if (base.empty()) return ERROR_ACCESS_DENIED;
    if (loc.isVolatile) {
      const LONG guard = CheckGuard(loc.volatileGuard, true);
      if (guard != ERROR_SUCCESS) return guard;
    }
    Location parent = loc;
    parent.path.pop_back();
    const std::string parentDir = parent.Dir(loc.isVolatile);
    LONG result = ERROR_SUCCESS;
    if (loc.isVolatile || parent.path.empty()) {
      // A root's folder, or the folders that lead to a volatile key: made as needed.
      result = MakeDirs(parentDir);
    } else if (!IsDir(parentDir)) {
      // A persistent folder is a key: never bring back a parent deleted meanwhile.
      result = ERROR_KEY_DELETED;
    }
    if (result != ERROR_SUCCESS) return result;
    const std::string dir = loc.Dir();
    if (loc.isVolatile && IsDir(dir)) {
      // A folder that so far only led to deeper volatile keys becomes a key itself.
      result = WriteFileAtomic(dir, "#name", display, nullptr, 0);
    } else {
      std::string fresh = parentDir + "/#new.XXXXXX";
      if (mkdtemp(fresh.data()) == nullptr) return FromErrno(errno);
      result = WriteFileAtomic(fresh, "#name", display, nullptr, 0);
      if (result == ERROR_SUCCESS && rename(fresh.c_str(), dir.c_str()) != 0) {
        // Someone else made it meanwhile: theirs stands.
        result = (errno == EEXIST || errno == ENOTEMPTY) ? ERROR_SUCCESS : FromErrno(errno);
      }
      RemoveTree(fresh);
    }
    if (result != ERROR_SUCCESS) return result;
    loc.isVolatile = false;
    return FindKey(loc, nullptr) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
  }

  static LONG ReadValue(int fd, DWORD* type, BYTE* data, DWORD* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize) ||
        st.st_size > kMaxValueFile) {
      return ERROR_REGISTRY_CORRUPT;
    }
    unsigned char head[kHeaderSize];
    if (!ReadAll(fd, head, sizeof head) || std::memcmp(head, kMagic, sizeof kMagic) != 0) {
      return ERROR_REGISTRY_CORRUPT;
    }
    const DWORD stored = static_cast<DWORD>(head[4]) | static_cast<DWORD>(head[5]) << 8 |
                         static_cast<DWORD>(head[6]) << 16 | static_cast<DWORD>(head[7]) << 24;
    const auto length = static_cast<DWORD>(st.st_size - static_cast<off_t>(kHeaderSize));
    if (type != nullptr) *type = stored;
    if (data == nullptr) {
      if (size != nullptr) *size = length;
      return ERROR_SUCCESS;
    }
    if (*size < length) {
      *size = length;
      return ERROR_MORE_DATA;
    }
    if (!ReadAll(fd, data, length)) return ERROR_REGISTRY_IO_FAILED;
    *size = length;
    return ERROR_SUCCESS;
  }

  std::mutex m_mutex;
  std::unordered_set<KeyObject*> m_live;
};

}  // namespace

Registry& RealRegistry() {
  static FileRegistry registry;
  return registry;
}

}  // namespace platform
