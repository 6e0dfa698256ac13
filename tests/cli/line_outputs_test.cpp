// No box ever waits on an output: the real norq command with its JSON lines, its board or its
// trace going to a reader that does not read, against simulated boxes over real pseudo-terminals.
// Every box must still get its whole image in time, every record must come out once the reader
// reads again, and two signals must end the command whatever its outputs are stuck in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/json_field.h"
#include "support/norq_env.h"
#include "support/process.h"
#include "support/sim_ports.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

// A reader that reads nothing until told to: a named pipe whose reading end is open, so that the
// writer's end opens at once and then fills.
class StalledReader {
 public:
  explicit StalledReader(const std::string& path) : m_path(path) {
    if (mkfifo(path.c_str(), 0600) == 0) m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~StalledReader() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  // Bytes written and not yet read.
  int Pending() const {
    int n = 0;
    return ioctl(m_fd, FIONREAD, &n) == 0 ? n : -1;
  }
  // Reads on until the writer has closed its end, or timeout.
  std::string ReadToEnd(std::chrono::milliseconds timeout) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(m_fd, buf, sizeof buf);
      if (n == 0 && (p.revents & POLLHUP)) break;
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  std::string m_path;
  int m_fd = -1;
};

// norq with one of its outputs sent to the stalled reader: "1" standard output, "2" standard error.
std::vector<std::string> NorqInto(const std::string& stream, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + stream + ">\"$NORQ_TEST_OUT\"", kNorq};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class LineOutputs : public ::testing::Test {
 protected:
  std::vector<std::string> Env(const std::string& out) const {
    return NorqEnv(dir, "no-sysfs", {"NORQ_TEST_OUT=" + out});
  }
  static std::vector<std::string> Ports(ChildProcess& sim, size_t count) { return SimulatorPorts(sim, count); }
  TempDir dir;
};

}  // namespace

TEST_F(LineOutputs, AReaderThatDoesNotReadHoldsUpNoBox) {
  const size_t size = 30000;
  const std::string image = dir.Image("image.ird", size);
  const struct {
    const char* name;
    size_t boxes;
    unsigned runs;
    const char* stream;  // which of norq's outputs nobody reads
    std::vector<std::string> options;
  } cases[] = {
      {"--json of a line", 2, 6, "1", {"--count", "6", "--json"}},
      {"the board and a trace on stderr of a line", 2, 3, "2", {"--count", "3", "--trace", "-"}},
      {"a trace on stderr of a single transfer", 1, 1, "2", {"-q", "--trace", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir.File(std::string("out-") + c.stream + std::to_string(c.boxes));
    StalledReader reader(fifo);
    ASSERT_TRUE(reader.Ok());
    // Small pieces: many frames and much progress, far more than a pipe holds.
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", std::to_string(c.boxes), "--runs",
                      std::to_string(c.runs), "--chunk", "64", "--start-timeout-ms", "20000"});
    const std::vector<std::string> ports = Ports(sim, c.boxes);
    ASSERT_EQ(ports.size(), c.boxes) << sim.Stderr();
    std::vector<std::string> args;
    for (const std::string& port : ports) args.insert(args.end(), {"-p", port});
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(image);
    ChildProcess norq(NorqInto(c.stream, args), Env(fifo));

    // Every run of every box got the whole image, each reply within the box's time, while
    // nobody read the output.
    EXPECT_EQ(sim.Wait(60s), 0) << sim.Stdout() << sim.Stderr();
    EXPECT_EQ(Lines(sim.Stdout(), "{").size(), c.boxes * c.runs) << sim.Stdout();
    const std::string out = reader.ReadToEnd(60s);
    EXPECT_EQ(norq.Wait(30s), 0) << norq.Stderr() << out;
    if (std::string(c.stream) == "1") {
      // Progress may have been dropped for the stalled reader; no record ever is.
      const std::vector<std::string> records = Lines(out, "{\"event\":\"box\"");
      ASSERT_EQ(records.size(), c.boxes * c.runs) << out;
      for (const std::string& r : records) {
        EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"") << r;
        EXPECT_EQ(JsonField(r, "bytes_served"), std::to_string(size)) << r;
      }
      const std::vector<std::string> end = Lines(out, "{\"event\":\"end\"");
      ASSERT_EQ(end.size(), 1u) << out;
      EXPECT_EQ(JsonField(end[0], "completed"), std::to_string(c.boxes * c.runs)) << end[0];
      EXPECT_EQ(JsonField(end[0], "failed"), "0") << end[0];
    } else {
      // The trace is whole, or says what it lost: lines the reader could not take, or (these
      // boxes ask far faster than a serial line lets them) lines over a port's budget.
      size_t done = 0;
      for (const std::string& line : Lines(out))
        if (line.find(" in  tag=") != std::string::npos && line.find(" DONE ") != std::string::npos) ++done;
      EXPECT_TRUE(done == c.boxes * c.runs || out.find("trace lines were lost") != std::string::npos ||
                  out.find("over this port's trace budget") != std::string::npos)
          << out;
    }
  }
}

TEST_F(LineOutputs, TwoSignalsEndTheLineAtOnceWhileAnOutputIsStuck) {
  // Unpaced boxes that come back again and again: their records fill the pipe within moments.
  const std::string image = dir.Image("image.ird", 20000);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string fifo = dir.File("json-" + std::to_string(sig));
    StalledReader reader(fifo);
    ASSERT_TRUE(reader.Ok());
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--runs", "100000",
                      "--start-timeout-ms", "20000", "--reply-timeout-ms", "5000"});
    const std::vector<std::string> ports = Ports(sim, 2);
    ASSERT_EQ(ports.size(), 2u) << sim.Stderr();
    ChildProcess norq(NorqInto("1", {"-p", ports[0], "-p", ports[1], "--repeat", "--json", image}), Env(fifo));
    // Two hundred boxes have ended: their records alone are three times what the pipe holds, so
    // the output's writer is stuck in its write with records still waiting behind it.
    ASSERT_TRUE(sim.WaitForStdout([](const std::string& out) { return Lines(out, "{").size() >= 200; }, 60s))
        << sim.Stderr();
    ASSERT_GT(reader.Pending(), 32768) << norq.Stderr();
    if (sig == SIGINT) {
      // The first Ctrl-C only lets the boxes in progress finish; the next one is the orderly stop.
      // Stations held up by the stuck output may have no box in progress at that moment, and
      // then the first one already stops: either way it has been taken once it says "stopping".
      norq.Signal(sig);
      ASSERT_TRUE(norq.WaitForStderr("norq: stopping", 10s)) << norq.Stderr();
      norq.SignalFromAnother(sig);
    } else {
      norq.Signal(sig);
    }
    // The orderly stop waits for the stuck output; the second signal does not.
    usleep(200000);
    norq.Signal(sig);
    EXPECT_EQ(norq.Wait(10s), 128 + sig) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("again: ending at once"), std::string::npos) << norq.Stderr();
    sim.Signal(SIGKILL);
  }
}
