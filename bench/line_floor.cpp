// The floor under the production line: what the box simulator and this machine allow a host.
// Serves the same paced boxes as line_bench with the least work a host can do: the wake-up burst,
// then for each read request its reply (laid out with the link's frame code, one non-blocking
// write, the rest on EPOLLOUT when the write is partial), from one thread and one epoll wait. No
// queue, no watchdog, no observer, no record. Its CPU figure is what the bare work costs; its
// shares, beside line_bench's, tell norq's own losses from the simulator's and the machine's. The
// simulator runs every box on a thread of its own in one process, on the same cores: its CPU is
// printed too, as where it fills the cores its pacing runs late whatever the host does, and a
// single host thread then waits behind its many threads for a core (hence --threads and --fifo).
//   build/line_floor [--boxes 16,64,128] [--size 256K] [--chunk N] [--baud 115200] [--delay-us N]
//                    [--threads N] [--fifo] [--boxsim PATH]
// --delay-us N holds every reply N microseconds before it is written (a timer in the same wait),
// to show how much a slower host's turnaround costs the boxes' share, apart from the pacing.
// --threads N serves the ports from N such threads (port i on thread i mod N), each with its own
// wait: 1 is the one-loop host, as many as boxes is a thread per port as norq has now.
// --boxsim serves the boxes with another build of the simulator (an earlier commit's, say).
// --fifo runs the serving threads in the real-time class (root, or a real-time limit), to run the moment
// a box has spoken: what is lost then is the simulator's own.
// Columns as line_bench's, then the box simulator's CPU and peak, the slowest box's time lost
// per piece against the line's own, and the boxes' turnaround (median of their medians, largest
// p99) as the simulator measured it. "peak MiB" is this whole bench process's.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "download/transfer_core.h"
#include "link/frame.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace {

std::string g_boxsim = NORQ_BUILD_DIR "/boxsim";

int g_threads = 1;
bool g_fifo = false;

// A request is 16 bytes on the wire; anything announcing more than this is not one of ours and
// is dropped by the sync hunt.
constexpr WORD kLargestRequest = 64;

struct Port {
  int fd = -1;
  // The frame being taken off the line: sync, tag, cmd, len, payload, sum.
  BYTE rx[5 + 4 + kLargestRequest + 1];
  size_t have = 0;
  // The reply on its way: [sent, size) still to go.
  std::unique_ptr<BYTE[]> tx;
  size_t size = 0, sent = 0;
  bool waitingOut = false;
  uint64_t dueNs = 0;  // with --delay-us: when the held reply may go
};

struct Served {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  int opened = 0;
  int completed = 0;  // ports whose box said DONE
  int dropped = 0;    // ports that hung up or failed first
};

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class FloorHost {
 public:
  FloorHost(const std::vector<BYTE>& image, int delayUs) : m_image(image), m_delayNs(delayUs * 1000ull) {}

  Served Serve(const std::vector<std::string>& paths) {
    const uint64_t start = NowNs();
    const double cpuStart = ThreadCpuSeconds();
    Served out;
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_delayNs > 0) {
      m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kTimerKey;
      epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &ev);
    }
    m_ports.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      Port& p = m_ports[i];
      p.fd = open(paths[i].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (p.fd < 0) {
        std::fprintf(stderr, "line_floor: cannot open %s: %s\n", paths[i].c_str(), std::strerror(errno));
        ++out.dropped;
        continue;
      }
      termios t{};
      if (tcgetattr(p.fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(p.fd, TCSANOW, &t);
      }
      p.tx.reset(new BYTE[5 + 4 + 65535 + 1]);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(m_epoll, EPOLL_CTL_ADD, p.fd, &ev);
      ++out.opened;
      m_live++;
    }
    for (Port& p : m_ports)
      if (p.fd >= 0 && write(p.fd, WAKEUP_BURST, sizeof WAKEUP_BURST) != static_cast<ssize_t>(sizeof WAKEUP_BURST))
        Drop(p, out);

    std::vector<epoll_event> events(256);
    while (m_live > 0) {
      // A box that stops talking would hold the floor for ever: 10 s of silence ends it.
      const int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 10000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "line_floor: %d boxes fell silent\n", m_live);
        break;
      }
      for (int e = 0; e < n; ++e) {
        if (events[e].data.u64 == kTimerKey) {
          ReleaseDue(out);
          continue;
        }
        Port& p = m_ports[events[e].data.u64];
        if (p.fd < 0) continue;
        if (events[e].events & EPOLLOUT) {
          Flush(p, out);
          continue;
        }
        if (events[e].events & EPOLLIN) {
          BYTE buf[4096];
          const ssize_t got = read(p.fd, buf, sizeof buf);
          if (got > 0) {
            Take(p, buf, static_cast<size_t>(got), out);
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        }
        Drop(p, out);  // a hang-up, an error, or the end of the line
      }
    }
    for (Port& p : m_ports)
      if (p.fd >= 0) close(p.fd);
    if (m_timer >= 0) close(m_timer);
    close(m_epoll);
    out.cpuSeconds = ThreadCpuSeconds() - cpuStart;
    out.wallSeconds = static_cast<double>(NowNs() - start) / 1e9;
    return out;
  }

 private:
  static constexpr uint64_t kTimerKey = ~0ull;

  void Drop(Port& p, Served& out) {
    close(p.fd);
    p.fd = -1;
    --m_live;
    ++out.dropped;
  }

  // Hunts the sync, then takes the header and body; a whole frame is answered at once.
  void Take(Port& p, const BYTE* data, size_t count, Served& out) {
    for (size_t i = 0; i < count && p.fd >= 0; ++i) {
      const BYTE b = data[i];
      if (p.have < sizeof FRAME_SYNC) {
        if (b == FRAME_SYNC[p.have]) p.rx[p.have++] = b;
        else p.have = b == FRAME_SYNC[0] ? 1 : 0;
        continue;
      }
      p.rx[p.have++] = b;
      if (p.have < 9) continue;
      const WORD len = static_cast<WORD>(GetBE16(p.rx + 7));
      if (len > kLargestRequest) {
        p.have = 0;
        continue;
      }
      if (p.have < 10u + len) continue;
      p.have = 0;
      if (FrameSum(p.rx + 5) == p.rx[9 + len]) Answer(p, p.rx + 5, out);
    }
  }

  void Answer(Port& p, const BYTE* frame, Served& out) {
    BYTE* reply = p.tx.get() + sizeof FRAME_SYNC;
    WORD len = 0;
    switch (frame[1]) {
      case CMD_HELLO:
        reply[1] = CMD_HELLO_REPLY;
        break;
      case CMD_READ: {
        if (GetBE16(frame + 2) < 6) return;
        const DWORD length = static_cast<DWORD>(GetBE16(frame + 4));
        const DWORD offset = GetBE32(frame + 6);
        if (static_cast<uint64_t>(offset) + length > m_image.size()) return;
        reply[1] = CMD_READ_REPLY;
        len = static_cast<WORD>(length);
        std::memcpy(reply + 4, m_image.data() + offset, length);
        break;
      }
      case CMD_DONE:
        // The box waits for the line to close; that is its end.
        ++out.completed;
        close(p.fd);
        p.fd = -1;
        --m_live;
        return;
      default:
        return;
    }
    std::memcpy(p.tx.get(), FRAME_SYNC, sizeof FRAME_SYNC);
    reply[0] = frame[0];
    PutBE16(reply + 2, len);
    reply[4 + len] = FrameSum(reply);
    p.size = sizeof FRAME_SYNC + 4 + len + 1;
    p.sent = 0;
    if (m_delayNs == 0) {
      Flush(p, out);
      return;
    }
    p.dueNs = NowNs() + m_delayNs;
    m_held.push_back(static_cast<size_t>(&p - m_ports.data()));
    if (m_held.size() == 1) ArmTimer();
  }

  void ArmTimer() {
    itimerspec when{};
    const uint64_t due = m_ports[m_held.front()].dueNs;
    when.it_value.tv_sec = static_cast<time_t>(due / 1000000000ull);
    when.it_value.tv_nsec = static_cast<long>(due % 1000000000ull);
    timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  // Every held reply's delay is the same, so they come due in the order they were held.
  void ReleaseDue(Served& out) {
    uint64_t ticks = 0;
    if (read(m_timer, &ticks, sizeof ticks) < 0 && errno != EAGAIN) return;
    const uint64_t now = NowNs();
    while (!m_held.empty() && m_ports[m_held.front()].dueNs <= now) {
      Port& p = m_ports[m_held.front()];
      m_held.pop_front();
      if (p.fd >= 0) Flush(p, out);
    }
    if (!m_held.empty()) ArmTimer();
  }

  // One write for what is left; a partial one waits for room on EPOLLOUT.
  void Flush(Port& p, Served& out) {
    const ssize_t put = write(p.fd, p.tx.get() + p.sent, p.size - p.sent);
    if (put < 0 && errno != EAGAIN && errno != EINTR) {
      Drop(p, out);
      return;
    }
    if (put > 0) p.sent += static_cast<size_t>(put);
    const bool more = p.sent < p.size;
    if (more == p.waitingOut) return;
    p.waitingOut = more;
    epoll_event ev{};
    ev.events = more ? EPOLLOUT : EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(&p - m_ports.data());
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, p.fd, &ev);
  }

  const std::vector<BYTE>& m_image;
  const uint64_t m_delayNs;
  std::vector<Port> m_ports;
  std::deque<size_t> m_held;
  int m_epoll = -1;
  int m_timer = -1;
  int m_live = 0;
};

// Starts VmHWM afresh, so that each row shows its own peak.
void ResetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void RunOne(const std::string& imagePath, const std::vector<BYTE>& image, int boxes, int chunk, int baud,
            int delayUs) {
  ResetPeak();
  const auto simStart = std::chrono::steady_clock::now();
  ChildProcess sim({g_boxsim, "--image", imagePath, "--quiet", "--boxes", std::to_string(boxes), "--baud",
                    std::to_string(baud), "--chunk", std::to_string(chunk), "--start-timeout-ms", "30000"});
  sim.WaitForStdout([&](const std::string& out) { return static_cast<int>(Lines(out, "PORT ").size()) >= boxes; },
                    std::chrono::seconds(10));
  std::vector<std::string> paths;
  for (const std::string& line : Lines(sim.Stdout(), "PORT ")) paths.push_back(line.substr(5));
  if (static_cast<int>(paths.size()) != boxes) {
    std::printf("%5d  the box simulator did not start: %s\n", boxes, sim.Stderr().c_str());
    return;
  }
  // Port i on thread i mod threads; each thread has its own wait and its own ports.
  const int threads = std::clamp(g_threads, 1, boxes);
  std::vector<Served> parts(static_cast<size_t>(threads));
  std::vector<std::unique_ptr<FloorHost>> hosts;
  for (int k = 0; k < threads; ++k) hosts.push_back(std::make_unique<FloorHost>(image, delayUs));
  std::vector<std::thread> serving;
  std::atomic<int> fifoRefused{0};
  for (int k = 0; k < threads; ++k) {
    std::vector<std::string> mine;
    for (size_t i = static_cast<size_t>(k); i < paths.size(); i += static_cast<size_t>(threads)) mine.push_back(paths[i]);
    serving.emplace_back([&, k, mine] {
      if (g_fifo) {
        sched_param param{};
        param.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) ++fifoRefused;
      }
      parts[static_cast<size_t>(k)] = hosts[static_cast<size_t>(k)]->Serve(mine);
    });
  }
  rusage simUsage{};
  long simPeakKiB = 0;
  // The simulator's output is collected meanwhile: 128 summaries would fill its pipe.
  const int simCode = sim.WaitMeasured(&simUsage, [&] { simPeakKiB = std::max(simPeakKiB, PeakKiB(sim.Pid())); });
  const double simWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - simStart).count();
  for (std::thread& t : serving) t.join();
  const long peakKiB = PeakKiB(getpid());
  Served served;
  for (const Served& part : parts) {
    served.cpuSeconds += part.cpuSeconds;
    served.wallSeconds = std::max(served.wallSeconds, part.wallSeconds);
    served.opened += part.opened;
    served.completed += part.completed;
    served.dropped += part.dropped;
  }
  if (fifoRefused > 0) std::printf("       %d threads could not enter the real-time class\n", fifoRefused.load());

  const double limit = ProtocolLimit(chunk) * baud / 115200.0;
  const double pieceSeconds = (chunk + 16.0 + 10.0) / (baud / 10.0);
  std::vector<double> shares, p50s;
  double worstP99 = 0, slowestLostMs = 0, slowest = 1e9;
  for (const std::string& summary : Lines(sim.Stdout(), "{")) {
    const double share = 100.0 * std::atof(JsonField(summary, "payload_Bps").c_str()) / limit;
    shares.push_back(share);
    const std::string turns = JsonField(summary, "turnaround_ms");
    p50s.push_back(std::atof(JsonField(turns, "p50").c_str()));
    worstP99 = std::max(worstP99, std::atof(JsonField(turns, "p99").c_str()));
    const double requests = std::atof(JsonField(summary, "requests").c_str());
    if (share < slowest && requests > 0) {
      slowest = share;
      slowestLostMs = 1000.0 * (std::atof(JsonField(summary, "elapsed_s").c_str()) / requests - pieceSeconds);
    }
  }
  const Shares summary = SummarizeShares(shares);
  const int code = served.completed == boxes ? 0 : 1;
  std::printf("%5d  %4d/%-4d  %7.2f%%  %7.2f%%  %7.2f%%  %8.2f%%  %9.1f  %9.2f%%  %8.1f  %9.2f  %7.3f/%.3f\n", boxes,
              code, simCode, summary.min, summary.mean, summary.max,
              100.0 * served.cpuSeconds / served.wallSeconds, static_cast<double>(peakKiB) / 1024.0,
              100.0 * CpuSeconds(simUsage) / simWall, static_cast<double>(simPeakKiB) / 1024.0, slowestLostMs,
              Median(p50s), worstP99);
  if (served.completed != boxes)
    std::printf("       %d of %d boxes said DONE (%d ports dropped); the simulator said: %s\n", served.completed,
                boxes, served.dropped, sim.Stderr().c_str());
  PrintPerBox(shares);
}

}  // namespace

int main(int argc, char** argv) {
  std::string boxesText = "16,64,128";
  size_t size = 256 * 1024;
  int chunk = 2048;
  int baud = 115200;
  int delayUs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fifo") {
      g_fifo = true;
      continue;
    }
    if (i + 1 >= argc) break;
    ++i;
    if (a == "--boxes") boxesText = argv[i];
    else if (a == "--baud") baud = std::atoi(argv[i]);
    else if (a == "--chunk") chunk = std::atoi(argv[i]);
    else if (a == "--size") size = ParseSize(argv[i]);
    else if (a == "--delay-us") delayUs = std::max(0, std::atoi(argv[i]));
    else if (a == "--threads") g_threads = std::max(1, std::atoi(argv[i]));
    else if (a == "--boxsim") g_boxsim = argv[i];
  }
  if (baud <= 0) {
    std::printf("line_floor measures paced boxes only: --baud must be above 0\n");
    return 2;
  }
  TempDir dir;
  const std::string imagePath = dir.Image("bench.ird", size);
  const std::vector<BYTE> image = TempDir::Read(imagePath);
  std::printf("protocol limit at %d with %d-byte pieces: %.0f payload B/s; image %zu bytes\n", baud, chunk,
              ProtocolLimit(chunk) * baud / 115200.0, size);
  std::printf("served by %s%s%s\n",
              g_threads == 1 ? "one thread, one epoll wait"
                             : ("up to " + std::to_string(g_threads) + " threads, one epoll wait each").c_str(),
              g_fifo ? ", real-time class" : "",
              delayUs > 0 ? (", each reply held " + std::to_string(delayUs) + " us").c_str() : "");
  std::printf("boxes by %s\n", g_boxsim.c_str());
  std::printf("boxes  exit      min/limit  mean      max       cpu/core   peak MiB   sim cpu    sim MiB   "
              "lost ms/piece  turn ms p50/p99\n");
  for (int boxes : ParseBoxCounts(boxesText)) RunOne(imagePath, image, boxes, chunk, baud, delayUs);
  return 0;
}
