// boxsim: plays a set-top box's boot loader over a pseudo-terminal (or a serial device), as the
// demo, test and benchmark peer of the loader. Usage: boxsim --help.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boot.h"
#include "faults.h"
#include "line.h"
#include "options.h"
#include "plan.h"
#include "power_switch.h"
#include "report.h"
#include "session.h"

namespace {

constexpr uint64_t kLargestImage = 0x7FFFFFFF;  // the host serves offsets below 2^31 only

// Reads the whole image. Returns an empty string or what went wrong.
std::string LoadImage(const std::string& path, std::vector<uint8_t>& image) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open the image " + path + ": " + std::strerror(errno);
  struct stat st {};
  std::string error;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the image " + path + " is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > kLargestImage) {
    error = "the image " + path + " has " + std::to_string(st.st_size) + " bytes; at most " +
            std::to_string(kLargestImage) + " can be served";
  } else {
    image.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < image.size()) {
      const ssize_t got = read(fd, image.data() + have, image.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error = "cannot read the image " + path + (got < 0 ? ": " + std::string(std::strerror(errno)) : ": it shrank");
        break;
      }
      have += static_cast<size_t>(got);
    }
  }
  close(fd);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace boxsim;
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away must not kill the summary's writer

  Options options;
  const std::string usage_error = ParseOptions(argc, argv, options);
  if (options.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (!usage_error.empty()) {
    std::fprintf(stderr, "boxsim: %s\nRun 'boxsim --help' for the usage.\n", usage_error.c_str());
    return 2;
  }
  std::vector<uint8_t> image;
  if (const std::string error = LoadImage(options.image_path, image); !error.empty()) {
    std::fprintf(stderr, "boxsim: %s\n", error.c_str());
    return 2;
  }

  if (options.boot.enabled) {
    if (options.boot.log_path.empty()) {
      options.boot.log = BuiltInBootLog();
    } else {
      std::vector<uint8_t> log;
      if (const std::string error = LoadImage(options.boot.log_path, log); !error.empty()) {
        std::fprintf(stderr, "boxsim: --boot-log: %s\n", error.c_str());
        return 2;
      }
      options.boot.log.assign(log.begin(), log.end());
    }
  }

  // Every line is opened and named before any box starts, so that a host can be given all ports.
  const bool several = options.boxes > 1 || options.runs > 1;
  std::vector<std::unique_ptr<Line>> lines;
  for (uint32_t box = 1; box <= options.boxes; ++box) {
    auto line = std::make_unique<Line>();
    const std::string open_error =
        options.device.empty() ? line->OpenPty() : line->OpenDevice(options.device, options.baud);
    if (!open_error.empty()) {
      std::fprintf(stderr, "boxsim: %s\n", open_error.c_str());
      if (!options.device.empty()) return 2;  // the device named on the command line is no good
      Outcome failed;
      failed.errors.push_back(open_error);
      RunFacts facts;
      facts.fault = FaultOfBox(options, box);
      facts.image_bytes = image.size();
      facts.baud = options.baud;
      if (several) facts.box = box, facts.run = 1;
      std::printf("%s\n", JsonReport(failed, facts).c_str());
      return 1;
    }
    line->SetPace(options.baud);
    line->SetAdapterLatency(Millis(options.adapter_latency_ms));
    lines.push_back(std::move(line));
  }
  for (const auto& line : lines) std::printf("PORT %s\n", line->Path().c_str());
  std::fflush(stdout);

  // Each box on a thread of its own; a summary line is written whole under the lock.
  std::mutex out_lock;
  std::atomic<bool> all_ok{true};
  auto serve_box = [&](uint32_t box) {
    Line& line = *lines[box - 1];
    Options mine = options;
    mine.boot.fault = BootFaultOfBox(options.boot, box);
    std::unique_ptr<PowerSwitch> power;
    if (!options.switch_dir.empty()) power = std::make_unique<PowerSwitch>(options.switch_dir, box);
    for (uint32_t run = 1; run <= options.runs; ++run) {
      // With --first-run-faults a box's retry is a plain run.
      mine.fault = options.first_run_faults && run > 1 ? std::string("none") : FaultOfBox(options, box);
      const Fault& fault = *FindFault(mine.fault);
      if (power) {
        const Nanos deadline = options.start_timeout_ms ? Now() + Millis(options.start_timeout_ms) : kForever;
        if (!power->AwaitPowerOn(line, deadline)) {
          Outcome dark;
          dark.errors.push_back("not switched on (" + power->Path() + ") within " +
                                std::to_string(options.start_timeout_ms) + " ms");
          RunFacts facts;
          facts.fault = mine.fault;
          facts.image_bytes = image.size();
          facts.baud = options.baud;
          if (several) facts.box = box, facts.run = run;
          all_ok = false;
          std::lock_guard<std::mutex> lock(out_lock);
          std::printf("%s\n", JsonReport(dark, facts).c_str());
          std::fflush(stdout);
          break;
        }
      }
      const uint64_t in_before = line.BytesIn(), out_before = line.BytesOut();
      Session session(line, image, mine, MakePlan(image.size(), mine, fault));
      if (run < options.runs) session.ExpectAnotherRun();
      // Switched on, the box speaks at once: a burst sent while it was dark went nowhere.
      if (power) session.SkipBurst();
      const Outcome outcome = session.Run();
      RunFacts facts;
      facts.fault = mine.fault;
      facts.image_bytes = image.size();
      facts.baud = options.baud;
      facts.wire_bytes_to_host = line.BytesOut() - out_before;
      facts.wire_bytes_from_host = line.BytesIn() - in_before;
      facts.adapter_held_ms = static_cast<double>(line.AdapterHeld()) / 1e6;
      if (mine.boot.enabled) facts.boot_fault = mine.boot.fault;
      if (several) facts.box = box, facts.run = run;
      if (!outcome.errors.empty()) all_ok = false;
      {
        std::lock_guard<std::mutex> lock(out_lock);
        std::printf("%s\n", JsonReport(outcome, facts).c_str());
        std::fflush(stdout);
      }
      if (run == options.runs) break;
      // The box is reset: it waits for the host's next wake-up burst, as after power-on.
      if (const std::string error = line.Rearm(); !error.empty()) {
        std::fprintf(stderr, "boxsim: box %u: %s\n", box, error.c_str());
        all_ok = false;
        break;
      }
    }
  };
  if (options.boxes == 1) {
    serve_box(1);
  } else {
    std::vector<std::thread> threads;
    for (uint32_t box = 1; box <= options.boxes; ++box) threads.emplace_back(serve_box, box);
    for (std::thread& t : threads) t.join();
  }
  return all_ok ? 0 : 1;
}
