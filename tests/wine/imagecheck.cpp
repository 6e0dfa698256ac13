// Windows test program for the image snapshot of a large image, run under Wine on files the test
// made. It prints one line per check so that the test can see what happened:
//   imagecheck LARGE HUGE
//       loads LARGE (above what is held in memory) as the program does and prints how it is held,
//       the digests of its first and last 4096 bytes, whether another open for writing, and a
//       delete, are kept out while the snapshot lives and let in after it; then loads HUGE (near
//       2 GiB) with no limit on what is held: a 32-bit process cannot have that much in one piece,
//       and the snapshot must serve it from the file instead of ending the program (a 64-bit
//       process skips this).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download/image_snapshot.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Digest(const ImageSnapshot& snapshot, uint64_t offset) {
  std::vector<BYTE> bytes(4096);
  const DWORD n = snapshot.Copy(offset, bytes.data(), static_cast<DWORD>(bytes.size()));
  uint32_t hash = 2166136261u;
  for (DWORD i = 0; i < n; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%u:%08x", static_cast<unsigned>(n), static_cast<unsigned>(hash));
  return text;
}

// Whether another program may open the file for writing now (sharing everything itself).
const char* WriterCheck(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return "let-in";
  }
  return GetLastError() == ERROR_SHARING_VIOLATION ? "kept-out" : "failed";
}

const char* Held(const ImageSnapshot& snapshot) { return snapshot.Data() ? "memory" : "file"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: imagecheck LARGE HUGE\n", stderr);
    return 2;
  }
  const std::string large = argv[1], huge = argv[2];
  {
    ImageSnapshot::Error error = ImageSnapshot::Error::None;
    auto snapshot = ImageSnapshot::Load(large, &error);
    if (!snapshot) {
      Say(std::string("load: ") + ImageSnapshot::Describe(error));
      return 1;
    }
    Say("size: " + std::to_string(snapshot->Size()));
    Say(std::string("held: ") + Held(*snapshot));
    Say("head: " + Digest(*snapshot, 0));
    Say("tail: " + Digest(*snapshot, snapshot->Size() - 4096));
    Say(std::string("writer: ") + WriterCheck(large));
    Say(std::string("delete: ") + (DeleteFileA(large.c_str()) ? "let-in" : "kept-out"));
    Say("tail again: " + Digest(*snapshot, snapshot->Size() - 4096));
  }
  Say(std::string("writer after: ") + WriterCheck(large));
  if (sizeof(void*) != 4) {
    Say("huge: skipped, a 64-bit process would hold it");  // and read two gigabytes to do so
    return 0;
  }
  try {
    auto snapshot = ImageSnapshot::Load(huge, nullptr, ImageSnapshot::kMaxBytes);
    if (!snapshot) {
      Say("huge: not loaded");
      return 1;
    }
    Say(std::string("huge held: ") + Held(*snapshot));
    Say("huge tail: " + Digest(*snapshot, snapshot->Size() - 4096));
  } catch (...) {
    Say("huge: threw");
    return 1;
  }
  return 0;
}
