// Only calls that Windows 95 and NT 4 export: GetFileInformationByHandle gives the volume's serial
// number and the file's index, which two names of one file (a hard link, 8.3 and long names,
// "a\..\b") share.
#include <cstdio>

#include "platform/file_identity.h"
#include "platform/types.h"

namespace platform {
namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The device a name stands for ("COM3" for \\.\COM3, com3 or C:\any\COM3.txt), empty for a
// file's name. Such names are never opened here: opening a port would take it from its user.
std::string DeviceName(const std::string& path) {
  if (path.size() > 4 && (path.compare(0, 4, "\\\\.\\") == 0 || path.compare(0, 4, "//./") == 0))
    return Upper(path.substr(4));
  const size_t slash = path.find_last_of("\\/:");
  std::string base = Upper(slash == std::string::npos ? path : path.substr(slash + 1));
  const size_t dot = base.find('.');
  if (dot != std::string::npos) base.erase(dot);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
    return base;
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
      base[3] <= '9')
    return base;
  return {};
}

std::string FullPathOf(const std::string& path) {
  char buf[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, buf, nullptr);
  return n == 0 || n >= MAX_PATH ? path : std::string(buf, n);
}

FileIdentity Unknown(DWORD code) {
  FileIdentity id;
  id.kind = FileIdentity::Kind::Unknown;
  char text[64];
  std::snprintf(text, sizeof text, "it cannot be looked at (Windows error %lu)", static_cast<unsigned long>(code));
  id.error = text;
  return id;
}

}  // namespace

FileIdentity IdentifyFile(const std::string& path) {
  FileIdentity id;
  if (const std::string device = DeviceName(path); !device.empty()) {
    id.kind = FileIdentity::Kind::Device;
    id.name = device;
    return id;
  }
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
      id.kind = FileIdentity::Kind::Unknown;
      id.error = "its folder does not exist";
      return id;
    }
    if (code != ERROR_FILE_NOT_FOUND) return Unknown(code);
    // Not there: writing creates it. Its full name, in one case, tells two names for it apart;
    // Windows has no links that a user makes by accident.
    id.kind = FileIdentity::Kind::Missing;
    id.name = Upper(FullPathOf(path));
    return id;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    id.kind = FileIdentity::Kind::Directory;
    id.name = Upper(FullPathOf(path));
    return id;
  }
  // Neither read nor write access: the handle only answers questions, and shares with everyone.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Unknown(GetLastError());
  const DWORD type = GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info;
  ZeroMemory(&info, sizeof info);
  if (type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
    id.kind = FileIdentity::Kind::Regular;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  } else if (type == FILE_TYPE_DISK) {
    id = Unknown(GetLastError());
  } else if (type == FILE_TYPE_CHAR) {
    id.kind = FileIdentity::Kind::Device;
    id.name = Upper(FullPathOf(path));
  } else {
    id.kind = FileIdentity::Kind::Other;
    id.name = Upper(FullPathOf(path));
  }
  CloseHandle(h);
  return id;
}

}  // namespace platform
