// Whole transfers of the norq command into the box simulator, unpaced and paced at 115200
// baud: payload throughput against the protocol's limit, the box's turnaround, the command's
// CPU time per MiB and its peak memory.
//   build/transfer_bench [--sizes 64K,1M,16M] [--paced-sizes 64K,1M] [--chunk N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

std::vector<size_t> ParseSizes(const std::string& text) {
  std::vector<size_t> sizes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t n = ParseSize(item);
    if (n > 0) sizes.push_back(n);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return sizes;
}

std::string Size(size_t n) {
  char buf[32];
  if (n >= 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%zu MiB", n / (1024 * 1024));
  else
    std::snprintf(buf, sizeof buf, "%zu KiB", n / 1024);
  return buf;
}

void RunOne(TempDir& dir, size_t size, int baud, int chunk) {
  std::string image = dir.Image("bench.ird", size);
  std::vector<std::string> simArgs = {kBoxsim, "--image", image, "--quiet", "--chunk", std::to_string(chunk),
                                      "--start-timeout-ms", "20000"};
  if (baud) {
    simArgs.push_back("--baud");
    simArgs.push_back(std::to_string(baud));
  }
  ChildProcess sim(simArgs);
  std::string port = sim.WaitForLine("PORT ", std::chrono::seconds(10));
  if (port.empty()) {
    std::printf("  the box simulator did not start: %s\n", sim.Stderr().c_str());
    return;
  }
  ChildProcess norq({kNorq, "--quiet", "--port", port, image},
                    {"XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("run"), "NORQ_PORT="});
  // wait4 gives the command's own CPU time. Its peak resident size is read from /proc while it
  // runs: ru_maxrss of a child started by vfork carries the parent's size from before the exec.
  rusage usage{};
  long peakKiB = 0;
  const int code = norq.WaitMeasured(&usage, [&] { peakKiB = std::max(peakKiB, PeakKiB(norq.Pid())); });
  int simCode = sim.Wait(std::chrono::seconds(30));
  std::string json = sim.LastLine();
  double payloadBps = std::atof(JsonField(json, "payload_Bps").c_str());
  double p50 = std::atof(JsonField(json, "p50").c_str()), p99 = std::atof(JsonField(json, "p99").c_str());
  double cpu = CpuSeconds(usage);
  double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  double limit = ProtocolLimit(chunk);
  std::printf("%-8s %-9s exit %d/%d  %10.0f B/s", Size(size).c_str(), baud ? "115200" : "unpaced",
              code, simCode, payloadBps);
  if (baud) std::printf("  %6.2f%% of limit", 100.0 * payloadBps / limit);
  std::printf("  turnaround p50 %.3f p99 %.3f ms  cpu %.3f s/MiB  peak rss %.1f MiB\n", p50, p99, cpu / mib,
              static_cast<double>(peakKiB) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "64K,1M,16M", paced = "64K,1M,16M";
  int chunk = 2048;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sizes") sizes = argv[i + 1];
    else if (a == "--paced-sizes") paced = argv[i + 1];
    else if (a == "--chunk") chunk = std::atoi(argv[i + 1]);
  }
  TempDir dir;
  std::printf("protocol limit at 115200 with %d-byte pieces: %.0f payload B/s\n", chunk,
              ProtocolLimit(chunk));
  for (size_t size : ParseSizes(sizes)) RunOne(dir, size, 0, chunk);
  for (size_t size : ParseSizes(paced)) RunOne(dir, size, 115200, chunk);
  return 0;
}
