// Starts or ends the Wine session that the Wine tests of one ctest run share.
#include <cstdio>
#include <cstring>

#include "wine_harness.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "start") == 0) return winetest::Wine::StartSharedSession();
  if (argc == 2 && std::strcmp(argv[1], "stop") == 0) return winetest::Wine::StopSharedSession();
  std::fputs("usage: wine_session start|stop\n", stderr);
  return 64;
}
