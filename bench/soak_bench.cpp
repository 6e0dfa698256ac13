// Soak: many whole transfers in a row, in one process (the dialog's logic, as the Windows program
// runs transfer after transfer) and in as many norq processes. Prints time, threads, descriptors
// and resident memory, the first ten transfers against the last ten: they must stay flat.
//   build/soak_bench [--count 100] [--size 1M]
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/headless_host.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "ui/norq_dlg.h"

namespace {

// The bench runs the norq and boxsim binaries found under NORQ_BUILD_DIR, a path fixed when the
// bench is compiled.
const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";
using Clock = std::chrono::steady_clock;

// One transfer's figures. In one process, threads, descriptors and resident memory are read once,
// after the transfer ends. In separate processes they are the highest values seen while the
// command ran. ok needs both the transferring side and the simulator to report success.
struct Sample {
  double seconds = 0;
  long threads = 0, fds = 0, rssKiB = 0;
  bool ok = false;
};

// Counts the entries whose names do not start with '.', which skips "." and "..". For
// /proc/<pid>/task that is the thread count, and for /proc/<pid>/fd the open descriptors. A
// directory that cannot be opened, such as that of a process that has already ended, counts 0.
long CountEntries(const std::string& dir) {
  long n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Finds the status line that starts with field, using rfind at 0 as a prefix test. atol then reads
// the number after the field name, skipping the blanks and stopping at " kB". For example, "VmRSS:
// 12345 kB" gives 12345. A missing file or field gives 0.
long StatusKiB(const std::string& pid, const char* field) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// The box simulator on a new pty; its port, or empty.
std::string StartBox(std::unique_ptr<ChildProcess>& sim, const std::string& image) {
  // The caller's pointer keeps the simulator object alive, so BoxOk can wait for it and read its
  // report after the transfer.
  sim = std::make_unique<ChildProcess>(
      std::vector<std::string>{kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000"});
  return sim->WaitForLine("PORT ", std::chrono::seconds(10));
}

// Waits up to 30 s for the simulator to end, then reads its last line as JSON. A box counts as
// served only if it reports ok and bytes_served equals the image size exactly, compared as decimal
// text. A short transfer therefore fails here even when the transferring side reports success.
bool BoxOk(ChildProcess& sim, size_t size) {
  sim.Wait(std::chrono::seconds(30));
  const std::string json = sim.LastLine();
  return JsonField(json, "ok") == "true" && JsonField(json, "bytes_served") == std::to_string(size);
}

// One process: one dialog serves every transfer, its port a link moved to each new box.
std::vector<Sample> InOneProcess(TempDir& dir, const std::string& image, size_t size, int count) {
  // The dialog only ever sees this one path. Each pass re-points it at the new simulator's pty, so
  // the dialog set up once keeps a single, unchanging port across all transfers.
  const std::string link = dir.File("port");
  HeadlessHost host;
  DialogServices services;
  services.discoverPorts = [link](PortList& list) { list.push_back(SSerInfo{link, "", "Soak port", FALSE, ""}); };
  CNorqDlg dlg(std::string(), host, services);
  host.Attach(dlg);
  // Initialised once, before the loop. Each pass then repeats only OnLoad, so whatever the dialog
  // holds from one transfer carries into the next, which is what a soak of one process measures.
  dlg.OnInitDialog();
  std::vector<Sample> samples;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<ChildProcess> sim;
    const std::string port = StartBox(sim, image);
    // create_symlink fails when the name already exists, so the old link is removed first. On the
    // first pass there is nothing to remove, and remove simply returns false.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(port, link);
    Sample s;
    const auto start = Clock::now();
    dlg.m_strFileEdit = image;
    dlg.OnLoad();
    // Runs the host's loop until the dialog's worker thread has ended, or for at most 60 s.
    host.Serve([&] { return !dlg.IsWorkerAlive(); }, std::chrono::seconds(60));
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    s.ok = dlg.m_bCompleted && BoxOk(*sim, size);
    // Sampled after the transfer, for this process as a whole. A thread or descriptor left behind
    // by each transfer shows up as a rise between the first and last ten.
    s.threads = CountEntries("/proc/self/task");
    s.fds = CountEntries("/proc/self/fd");
    s.rssKiB = StatusKiB("self", "VmRSS:");
    samples.push_back(s);
  }
  return samples;
}

// As many processes: each figure is the command's own, sampled while it serves.
std::vector<Sample> InProcesses(TempDir& dir, const std::string& image, size_t size, int count) {
  std::vector<Sample> samples;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<ChildProcess> sim;
    const std::string port = StartBox(sim, image);
    Sample s;
    const auto start = Clock::now();
    ChildProcess norq({kNorq, "--quiet", "--port", port, image},
                      {"XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("run"), "NORQ_PORT="});
    const std::string pid = std::to_string(norq.Pid());
    rusage usage{};
    // Sampled often: a thread or a descriptor that lives only briefly must still be seen.
    const int code = norq.WaitMeasured(&usage, [&] {
      s.threads = std::max(s.threads, CountEntries("/proc/" + pid + "/task"));
      s.fds = std::max(s.fds, CountEntries("/proc/" + pid + "/fd"));
      // Every figure keeps its maximum over the samples. VmHWM is the kernel's own peak resident
      // size, so a peak reached between two samples is still counted.
      s.rssKiB = std::max(s.rssKiB, StatusKiB(pid, "VmHWM:"));
    }, 2);
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Success needs exit code 0 from the command as well as the simulator's report.
    s.ok = code == 0 && BoxOk(*sim, size);
    samples.push_back(s);
  }
  return samples;
}

void Print(const char* mode, const std::vector<Sample>& samples) {
  const size_t n = samples.size();
  // k is at most half the runs, so the first and last windows never overlap. With 100 runs, k is
  // 10 and the windows are indices 0–9 and 90–99. With 5 runs, k is 2 and the windows are 0–1 and
  // 3–4.
  const size_t k = std::min<size_t>(10, n / 2);
  // A pointer to a member lets one lambda average any double field. meanLong does the same for the
  // long fields.
  auto mean = [&](size_t from, double Sample::*field) {
    double sum = 0;
    for (size_t i = from; i < from + k; ++i) sum += samples[i].*field;
    return k ? sum / static_cast<double>(k) : 0.0;
  };
  auto meanLong = [&](size_t from, long Sample::*field) {
    double sum = 0;
    for (size_t i = from; i < from + k; ++i) sum += static_cast<double>(samples[i].*field);
    return k ? sum / static_cast<double>(k) : 0.0;
  };
  size_t failed = 0;
  for (const Sample& s : samples) failed += s.ok ? 0 : 1;
  std::printf("%s: %zu transfers, %zu failed\n", mode, n, failed);
  std::printf("  %-22s %12s %12s\n", "", "first ten", "last ten");
  std::printf("  %-22s %12.3f %12.3f\n", "seconds per transfer", mean(0, &Sample::seconds), mean(n - k, &Sample::seconds));
  std::printf("  %-22s %12.1f %12.1f\n", "threads", meanLong(0, &Sample::threads), meanLong(n - k, &Sample::threads));
  std::printf("  %-22s %12.1f %12.1f\n", "descriptors", meanLong(0, &Sample::fds), meanLong(n - k, &Sample::fds));
  // The samples hold KiB, so the mean is divided by 1024 to print MiB.
  std::printf("  %-22s %12.1f %12.1f\n", "resident MiB", meanLong(0, &Sample::rssKiB) / 1024.0,
              meanLong(n - k, &Sample::rssKiB) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100;
  size_t size = 1 << 20;
  // Arguments are read in pairs. An unknown flag is skipped along with the word after it, and a
  // flag left without a value at the end is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    // At least 2 runs, so each window in Print holds at least one transfer. A count that is not a
    // number gives atoi's 0 and so becomes 2.
    if (a == "--count") count = std::max(2, std::atoi(argv[i + 1]));
    else if (a == "--size") size = ParseSize(argv[i + 1]);
  }
  TempDir dir;
  // One image is written once and served in every transfer of both modes.
  const std::string image = dir.Image("soak.ird", size);
  std::printf("soak: %d transfers of %zu bytes, unpaced\n", count, size);
  Print("one process (the dialog's logic, one transfer after another)", InOneProcess(dir, image, size, count));
  Print("one norq process per transfer (the command's own figures, peak RSS)", InProcesses(dir, image, size, count));
  return 0;
}
