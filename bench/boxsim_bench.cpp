// Figures for the box simulator against a minimal host over a real pseudo-terminal: how fast it
// goes unpaced, how close paced runs come to the line's own time, and what CPU it takes meanwhile
// (a paced run must sleep, not spin).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boxsim/test_host.h"

namespace {

using boxsim_test::BoxsimProcess;
using boxsim_test::Clock;

double CpuSecondsOfChildren() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return CpuSeconds(usage);
}

double Number(const std::string& json, const char* key) { return std::atof(JsonField(json, key).c_str()); }

void Run(const char* label, size_t image_size, uint32_t baud, const std::vector<std::string>& extra) {
  std::vector<uint8_t> image(image_size);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  char path[] = "/tmp/boxsim_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
    std::printf("%-34s cannot write the image\n", label);
    return;
  }
  close(fd);
  std::vector<std::string> args = {"--image", path, "--quiet", "--baud", std::to_string(baud)};
  args.insert(args.end(), extra.begin(), extra.end());

  const double cpu_before = CpuSecondsOfChildren();
  const auto started = Clock::now();
  BoxsimProcess box(args);
  const auto deadline = started + std::chrono::minutes(5);
  std::string line;
  if (box.ReadLine(line, deadline) && line.rfind("PORT ", 0) == 0)
    boxsim_test::ServeTransfer(line.substr(5), image, boxsim_test::HostQuirks{});
  const bool ended = box.Finish(deadline);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = CpuSecondsOfChildren() - cpu_before;
  unlink(path);
  if (!ended || box.out_lines.empty()) {
    std::printf("%-34s no summary (exit %d)\n", label, box.exit_code);
    return;
  }
  const std::string& json = box.out_lines.back();
  const double elapsed = Number(json, "elapsed_s");
  std::printf("%-34s ok=%s  %9.3f MB/s payload  elapsed %7.3f s  turnaround p50 %7.3f p99 %7.3f max %7.3f ms"
              "  boxsim CPU %5.1f%% of wall\n",
              label, JsonField(json, "ok").c_str(), Number(json, "payload_Bps") / 1e6, elapsed,
              Number(json, "p50"), Number(json, "p99"), Number(json, "max"), wall > 0 ? 100.0 * cpu / wall : 0.0);
  if (baud > 0) {
    // The dialogue is half duplex: the line time is every byte that crossed, one way or the other,
    // less the burst and DONE, which lie outside the elapsed time.
    const double bytes = Number(json, "wire_bytes_to_host") + Number(json, "wire_bytes_from_host") - 10 - 10;
    const double line_time = bytes * 10 / baud;
    std::printf("%-34s line time %7.3f s; elapsed is %+.2f%% of it (turnarounds included)\n", "", line_time,
                100.0 * (elapsed - line_time) / line_time);
  }
}

}  // namespace

int main() {
  Run("unpaced 32 MiB, 2048-byte pieces", 32u << 20, 0, {});
  Run("unpaced 32 MiB, 65535-byte pieces", 32u << 20, 0, {"--chunk", "65535"});
  Run("unpaced 8 MiB, random pieces", 8u << 20, 0, {"--random-chunks"});
  Run("115200 baud, 64 KiB, 2048 pieces", 64u << 10, 115200, {});
  Run("921600 baud, 512 KiB, 2048 pieces", 512u << 10, 921600, {});
  Run("9600 baud, 4 KiB, 256 pieces", 4u << 10, 9600, {"--chunk", "256"});
  return 0;
}
