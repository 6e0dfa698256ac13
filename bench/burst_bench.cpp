// How long the norq command takes from its start to the first byte of the wake-up burst, for a
// small image and for a large one: a box that is switched on waits only a moment for the burst,
// so the image must not be read whole before it.
//   build/burst_bench [--sizes 1M,256M] [--runs N] [--norq PATH]
// --norq measures another build of the command (an earlier commit's, say) against the same files.
// The images are real files, just written: they are read from the page cache, not from the disk.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

std::string SizeWord(size_t n) {
  return n >= (1u << 20) ? std::to_string(n >> 20) + " MiB" : std::to_string(n >> 10) + " KiB";
}

// Milliseconds from the command's start to the first byte on the line; negative when none came.
double OneRun(const std::string& norq, const std::string& image, TempDir& dir) {
  PtyPair pty;
  if (!pty.Ok()) return -1;
  const auto start = std::chrono::steady_clock::now();
  ChildProcess child({norq, "--quiet", "--port", pty.SlavePath(), image},
                     {"NORQ_REGISTRY_DIR=" + dir.File("reg"), "NORQ_REGISTRY_VOLATILE_DIR=" + dir.File("vol"),
                      "NORQ_SYSFS_ROOT=" + dir.File("no-sysfs")});
  pollfd fd{pty.Master(), POLLIN, 0};
  double ms = -1;
  if (poll(&fd, 1, 30000) == 1 && (fd.revents & POLLIN)) {
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  // The box never answers: the command is stopped here, its burst seen.
  child.Signal(SIGTERM);
  child.Wait(std::chrono::seconds(10));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "1M,256M";
  std::string norq = NORQ_BUILD_DIR "/norq";
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sizes") sizes = argv[i + 1];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--norq") norq = argv[i + 1];
  }
  TempDir dir;
  std::printf("%s: from the start to the first burst byte, %d runs each\n", norq.c_str(), runs);
  std::printf("image      first ms   min ms   median ms   max ms\n");
  size_t at = 0;
  while (at < sizes.size()) {
    const size_t comma = sizes.find(',', at);
    const size_t size = ParseSize(sizes.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    at = comma == std::string::npos ? sizes.size() : comma + 1;
    if (size == 0) continue;
    const std::string image = dir.Image("burst.ird", size);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) times.push_back(OneRun(norq, image, dir));
    const double first = times.front();
    std::sort(times.begin(), times.end());
    std::printf("%-9s  %8.1f  %7.1f  %10.1f  %7.1f\n", SizeWord(size).c_str(), first, times.front(),
                times[times.size() / 2], times.back());
    std::fflush(stdout);
  }
  return 0;
}
