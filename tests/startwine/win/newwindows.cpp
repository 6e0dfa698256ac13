// Imports at load time what Windows 95 and NT 4 lack: GetTickCount64 and GetFileSizeEx from
// kernel32, the setup API from setupapi.dll; linked for subsystem 6.0. Only its headers matter.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>

int main() {
  LARGE_INTEGER size = {};
  HANDLE file = CreateFileA("newwindows.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    GetFileSizeEx(file, &size);
    CloseHandle(file);
  }
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  std::printf("%llu %lld\n", static_cast<unsigned long long>(GetTickCount64()), static_cast<long long>(size.QuadPart));
  return 0;
}
