// What a USB adapter's latency timer and the frame trace cost a real transfer: whole transfers
// of the norq command into the box simulator at 115200 baud (and unpaced, for the trace's CPU
// time), each figure the median of a few runs.
//   build/usb_bench [--size 128K] [--runs 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

struct Figures {
  bool ok = false;
  double seconds = 0, payloadBps = 0, cpu = 0;
};

Figures RunOne(TempDir& dir, const std::string& image, int baud, int latencyMs, bool trace) {
  std::vector<std::string> simArgs = {kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000",
                                      "--baud", std::to_string(baud), "--adapter-latency-ms", std::to_string(latencyMs)};
  ChildProcess sim(simArgs);
  std::string port = sim.WaitForLine("PORT ", std::chrono::seconds(10));
  Figures f;
  if (port.empty()) return f;
  std::vector<std::string> args = {kNorq, "--quiet", "--port", port};
  if (trace) {
    args.push_back("--trace");
    args.push_back(dir.File("trace.txt"));
  }
  args.push_back(image);
  ChildProcess norq(args, {"NORQ_REGISTRY_DIR=" + dir.File("reg"), "NORQ_REGISTRY_VOLATILE_DIR=" + dir.File("vol")});
  int status = 0;
  rusage usage{};
  while (wait4(norq.Pid(), &status, 0, &usage) != norq.Pid()) {
  }
  const int simCode = sim.Wait(std::chrono::seconds(60));
  const std::string json = sim.LastLine();
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && simCode == 0;
  f.seconds = std::atof(JsonField(json, "elapsed_s").c_str());
  f.payloadBps = std::atof(JsonField(json, "payload_Bps").c_str());
  f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return f;
}

Figures Median(TempDir& dir, const std::string& image, int runs, int baud, int latencyMs, bool trace) {
  std::vector<Figures> all;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    all.push_back(RunOne(dir, image, baud, latencyMs, trace));
    ok = ok && all.back().ok;
  }
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
  Figures m = all[all.size() / 2];
  m.ok = ok;
  return m;
}

size_t ParseSize(const std::string& text) {
  size_t n = std::strtoul(text.c_str(), nullptr, 10);
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) n *= 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) n *= 1024 * 1024;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 128 * 1024;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size") size = ParseSize(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  TempDir dir;
  const std::string image = dir.Image("bench.ird", size);
  std::printf("%zu-byte image in 2048-byte pieces, median of %d runs; limit at 115200: %.0f payload B/s\n\n", size,
              runs, 11520.0 * 2048 / (2048 + 26.0));

  std::printf("| adapter latency timer | transfer time | payload rate | cost |\n|---|---|---|---|\n");
  double base = 0;
  for (int latency : {0, 1, 16}) {
    const Figures f = Median(dir, image, runs, 115200, latency, false);
    if (latency == 0) base = f.seconds;
    std::printf("| %s | %.2f s | %.0f B/s | %+.1f %% |%s\n", latency == 0 ? "none (no adapter)" : (std::to_string(latency) + " ms").c_str(),
                f.seconds, f.payloadBps, base > 0 ? 100.0 * (f.seconds - base) / base : 0.0, f.ok ? "" : " (a run failed)");
    std::fflush(stdout);
  }

  std::printf("\n| trace | line | transfer time | payload rate | norq CPU |\n|---|---|---|---|---|\n");
  for (int baud : {115200, 0}) {
    for (bool trace : {false, true}) {
      const Figures f = Median(dir, image, runs, baud, 0, trace);
      std::printf("| %s | %s | %.3f s | %.0f B/s | %.3f s |%s\n", trace ? "to a file" : "none",
                  baud ? "115200" : "unpaced", f.seconds, f.payloadBps, f.cpu, f.ok ? "" : " (a run failed)");
      std::fflush(stdout);
    }
  }
  return 0;
}
