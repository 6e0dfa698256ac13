// What a USB adapter's latency timer and the frame trace cost a real transfer: whole transfers
// of the norq command into the box simulator at 115200 baud (and unpaced, for the trace's CPU
// time), each figure the median of a few runs.
//   build/usb_bench [--size 128K] [--unpaced-size 8M] [--runs 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

struct Figures {
  bool ok = false;
  double seconds = 0, payloadBps = 0, cpu = 0, heldMs = 0, requests = 0;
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
  ChildProcess norq(args,
                    {"XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("run"), "NORQ_PORT="});
  rusage usage{};
  const int code = norq.WaitMeasured(&usage, [] {});
  const int simCode = sim.Wait(std::chrono::seconds(60));
  const std::string json = sim.LastLine();
  f.ok = code == 0 && simCode == 0;
  f.seconds = std::atof(JsonField(json, "elapsed_s").c_str());
  f.payloadBps = std::atof(JsonField(json, "payload_Bps").c_str());
  f.heldMs = std::atof(JsonField(json, "adapter_held_ms").c_str());
  f.requests = std::atof(JsonField(json, "requests").c_str());
  f.cpu = CpuSeconds(usage);
  return f;
}

struct Config {
  const char* label;
  int baud, latencyMs;
  bool trace;
  std::vector<Figures> runs;
};

// The median by transfer time; "failed" when any run failed.
Figures Median(std::vector<Figures> all) {
  bool ok = true;
  for (const Figures& f : all) ok = ok && f.ok;
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
  Figures m = all[all.size() / 2];
  m.ok = ok;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 128 * 1024, unpacedSize = 8 * 1024 * 1024;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size") size = ParseSize(argv[i + 1]);
    else if (a == "--unpaced-size") unpacedSize = ParseSize(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  TempDir dir;
  const std::string image = dir.Image("bench.ird", size);
  // Unpaced, a small image is over before the trace's cost shows.
  const std::string bigImage = dir.Image("big.ird", unpacedSize);
  const double pieces = static_cast<double>((size + 2047) / 2048);
  std::printf("%zu-byte image in %.0f pieces of 2048 bytes, median of %d runs; limit at 115200: %.0f payload B/s\n",
              size, pieces, runs, ProtocolLimit(2048));
  std::printf("(runs of all settings take turns, so that a change in the machine's load hits them alike)\n\n");

  std::vector<Config> configs = {
      {"no adapter", 115200, 0, false, {}}, {"1 ms", 115200, 1, false, {}},  {"16 ms", 115200, 16, false, {}},
      {"trace", 115200, 0, true, {}},       {"unpaced", 0, 0, false, {}},     {"unpaced trace", 0, 0, true, {}},
  };
  for (int r = 0; r < runs; ++r)
    for (Config& c : configs) c.runs.push_back(RunOne(dir, c.baud ? image : bigImage, c.baud, c.latencyMs, c.trace));

  // The held time is what the simulated adapter itself added; the transfer time also carries
  // the machine's scheduling noise, which on a loaded machine can be larger than the effect.
  std::printf("| adapter latency timer | held per request (mean) | held / transfer | transfer time | payload rate |\n"
              "|---|---|---|---|---|\n");
  for (size_t i = 0; i < 3; ++i) {
    const Figures f = Median(configs[i].runs);
    double held = 0, requests = 0, seconds = 0;
    for (const Figures& run : configs[i].runs) {
      held += run.heldMs;
      requests += run.requests;
      seconds += run.seconds;
    }
    std::printf("| %s | %.2f ms | %.1f %% | %.2f s | %.0f B/s |%s\n", configs[i].label,
                requests > 0 ? held / requests : 0.0, seconds > 0 ? 100.0 * held / 1000.0 / seconds : 0.0, f.seconds,
                f.payloadBps, f.ok ? "" : " (a run failed)");
  }
  std::printf("\n(unpaced: an image of %zu bytes)\n", unpacedSize);
  std::printf("\n| trace | line | transfer time | payload rate | norq CPU |\n|---|---|---|---|---|\n");
  for (size_t i : {size_t{0}, size_t{3}, size_t{4}, size_t{5}}) {
    const Figures f = Median(configs[i].runs);
    std::printf("| %s | %s | %.3f s | %.0f B/s | %.3f s |%s\n", configs[i].trace ? "to a file" : "none",
                configs[i].baud ? "115200" : "unpaced", f.seconds, f.payloadBps, f.cpu, f.ok ? "" : " (a run failed)");
  }
  return 0;
}
