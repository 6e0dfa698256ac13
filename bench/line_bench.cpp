// The production line under load: 1 to 128 simulated boxes at once, paced at 115200 baud,
// served by one norq command. Prints each box's payload rate as a share of the protocol's limit,
// the command's CPU time as a share of one core, and its peak memory.
//   build/line_bench [--boxes 1,4,16,32,64,128] [--size 128K] [--chunk N] [--baud 115200] [--norq PATH]
//                    [--boxsim PATH] [--page-clients N] [--stuck M]
// --norq measures another build of the command (an earlier commit's, say) against the same boxes.
// --boxsim serves the boxes with another build of the simulator, to tell its changes from norq's.
// --page-clients N serves the line with --http and N page clients: M of them (default 1) connect to
// /events and never read; the others read the stream and fetch /api/state every 5 s, as the page does.
// --baud 0 runs unpaced, to show with a large image that memory does not grow with the boxes
// (every port serves one snapshot); the shares of the limit mean nothing then.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace {

std::string g_norq = NORQ_BUILD_DIR "/norq";
std::string g_boxsim = NORQ_BUILD_DIR "/boxsim";

int g_pageClients = 0;
int g_stuck = 1;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A connection that has asked for path; -1 when none could be made. A stuck client's receive
// buffer is made small, so that its window closes at once.
int Ask(int port, const char* path, bool stuck) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stuck) {
    const int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Page clients for one run: live ones read /events and fetch the state every 5 s; stuck ones
// never read.
class PageClients {
 public:
  PageClients(int port, int count, int stuck) {
    // The page is up once it answers.
    for (int i = 0; i < 500; ++i) {
      const int fd = Ask(port, "/api/state", false);
      if (fd >= 0) {
        close(fd);
        break;
      }
      usleep(10000);
    }
    for (int i = 0; i < count; ++i) {
      if (i < stuck) {
        m_stuck.push_back(Ask(port, "/events", true));
        continue;
      }
      m_threads.emplace_back([this, port] {
        int stream = Ask(port, "/events", false);
        auto lastState = std::chrono::steady_clock::now();
        char buf[16384];
        while (!m_stop.load() && stream >= 0) {
          pollfd p{stream, POLLIN, 0};
          if (poll(&p, 1, 200) > 0) {
            const ssize_t n = recv(stream, buf, sizeof buf, 0);
            if (n <= 0) break;
            m_bytes += static_cast<uint64_t>(n);
          }
          if (std::chrono::steady_clock::now() - lastState >= std::chrono::seconds(5)) {
            lastState = std::chrono::steady_clock::now();
            const int state = Ask(port, "/api/state", false);
            while (state >= 0 && recv(state, buf, sizeof buf, 0) > 0) {
            }
            if (state >= 0) close(state);
          }
        }
        if (stream >= 0) close(stream);
      });
    }
  }
  ~PageClients() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
    for (int fd : m_stuck)
      if (fd >= 0) close(fd);
  }
  uint64_t Bytes() const { return m_bytes.load(); }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_bytes{0};
  std::vector<std::thread> m_threads;
  std::vector<int> m_stuck;
};

void RunOne(TempDir& dir, const std::string& image, size_t size, int boxes, int chunk, int baud) {
  const auto simStart = std::chrono::steady_clock::now();
  ChildProcess sim({g_boxsim, "--image", image, "--quiet", "--boxes", std::to_string(boxes), "--baud", std::to_string(baud),
                    "--chunk", std::to_string(chunk), "--start-timeout-ms", "30000"});
  sim.WaitForStdout([&](const std::string& out) { return static_cast<int>(Lines(out, "PORT ").size()) >= boxes; },
                    std::chrono::seconds(10));
  std::vector<std::string> args = {g_norq, "--quiet"};
  for (const std::string& line : Lines(sim.Stdout(), "PORT ")) {
    args.push_back("-p");
    args.push_back(line.substr(5));
  }
  if (static_cast<int>(args.size()) != 2 + 2 * boxes) {
    std::printf("%5d  the box simulator did not start: %s\n", boxes, sim.Stderr().c_str());
    return;
  }
  const int httpPort = g_pageClients > 0 ? FreePort() : 0;
  if (httpPort != 0) {
    args.push_back("--http");
    args.push_back(std::to_string(httpPort));
  }
  args.push_back(image);
  const auto start = std::chrono::steady_clock::now();
  ChildProcess norq(args, {"XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("run"), "NORQ_PORT=",
                           "NORQ_SYSFS_ROOT=" + dir.File("no-sysfs")});
  std::unique_ptr<PageClients> clients;
  if (httpPort != 0) clients = std::make_unique<PageClients>(httpPort, g_pageClients, std::min(g_stuck, g_pageClients));
  rusage usage{};
  long peakKiB = 0;
  const int code = norq.WaitMeasured(&usage, [&] { peakKiB = std::max(peakKiB, PeakKiB(norq.Pid())); });
  const uint64_t pageBytes = clients ? clients->Bytes() : 0;
  clients.reset();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The simulator runs every box in one process, on the same cores as the command: its CPU is
  // shown beside the command's. It ends by its own deadlines.
  rusage simUsage{};
  const int simCode = sim.WaitMeasured(&simUsage, [] {});
  const double simWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - simStart).count();
  const double cpu = CpuSeconds(usage);
  const double limit = ProtocolLimit(chunk);
  std::vector<double> shares;
  for (const std::string& summary : Lines(sim.Stdout(), "{"))
    shares.push_back(100.0 * std::atof(JsonField(summary, "payload_Bps").c_str()) / limit);
  const Shares summary = SummarizeShares(shares);
  std::printf("%5d  %4d/%-4d  %7.2f%%  %7.2f%%  %7.2f%%  %8.2f%%  %9.1f  %9.2f\n", boxes,
              code, simCode, summary.min, summary.mean, summary.max, 100.0 * cpu / wall, static_cast<double>(peakKiB) / 1024.0,
              static_cast<double>(size) / (1024.0 * 1024.0));
  if (httpPort != 0)
    std::printf("       page: %d clients (%d stuck), %llu bytes read by the live ones\n", g_pageClients,
                std::min(g_stuck, g_pageClients), static_cast<unsigned long long>(pageBytes));
  std::printf("       box simulator: %.2f%% of one core\n", 100.0 * CpuSeconds(simUsage) / simWall);
  PrintPerBox(shares);
}

}  // namespace

int main(int argc, char** argv) {
  std::string boxesText = "1,4,16,32,64,128";
  size_t size = 128 * 1024;
  int chunk = 2048;
  int baud = 115200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--boxes") boxesText = argv[i + 1];
    else if (a == "--baud") baud = std::atoi(argv[i + 1]);
    else if (a == "--chunk") chunk = std::atoi(argv[i + 1]);
    else if (a == "--size") size = ParseSize(argv[i + 1]);
    else if (a == "--norq") g_norq = argv[i + 1];
    else if (a == "--boxsim") g_boxsim = argv[i + 1];
    else if (a == "--page-clients") g_pageClients = std::atoi(argv[i + 1]);
    else if (a == "--stuck") g_stuck = std::atoi(argv[i + 1]);
  }
  TempDir dir;
  const std::string image = dir.Image("bench.ird", size);
  if (baud == 115200)
    std::printf("protocol limit at 115200 with %d-byte pieces: %.0f payload B/s; image %zu bytes\n", chunk,
                ProtocolLimit(chunk), size);
  else
    std::printf("boxes paced at %d baud (0: unpaced); shares of the 115200 limit do not apply; image %zu bytes\n",
                baud, size);
  std::printf("served by %s; boxes by %s\n", g_norq.c_str(), g_boxsim.c_str());
  std::printf("boxes  exit      min/limit  mean      max       cpu/core   peak MiB   image MiB\n");
  for (int boxes : ParseBoxCounts(boxesText)) RunOne(dir, image, size, boxes, chunk, baud);
  return 0;
}
