// The norq command's diagnosis, end to end over a real pty with the box simulator: the frame
// trace of a transfer with noise and a bad sum, read line by line, and the end report.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download/sha256.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/norq_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

class NorqDiagnosis : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return NorqEnv(dir);
  }
  // Runs boxsim on boxImage and norq on norqImage with extra arguments; norq's exit code.
  int Run(const std::string& boxImage, const std::string& norqImage, const std::vector<std::string>& simExtra,
          const std::vector<std::string>& norqExtra, std::string* norqStderr) {
    std::vector<std::string> simArgs = {kBoxsim, "--image", boxImage, "--quiet", "--start-timeout-ms", "20000"};
    simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
    ChildProcess sim(simArgs);
    std::string port = sim.WaitForLine("PORT ", 10s);
    EXPECT_FALSE(port.empty()) << sim.Stderr();
    if (port.empty()) return -1;
    std::vector<std::string> norqArgs = {kNorq, "--port", port};
    norqArgs.insert(norqArgs.end(), norqExtra.begin(), norqExtra.end());
    norqArgs.push_back(norqImage);
    ChildProcess norq(norqArgs, Env());
    const int code = norq.Wait(60s);
    *norqStderr = norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
    EXPECT_EQ(JsonField(sim.LastLine(), "ok"), "true") << sim.LastLine();
    return code;
  }
  TempDir dir;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "in  noise N bytes: xx xx ..." with 1..16 bytes as counted, none of them the first sync byte.
bool IsNoiseLine(const std::string& line) {
  std::istringstream in(line);
  std::string dir, word, unit;
  int count = 0;
  if (!(in >> dir >> word >> count >> unit) || dir != "in" || word != "noise" || unit != "bytes:") return false;
  if (count < 1 || count > 16) return false;
  int seen = 0;
  for (std::string byte; in >> byte; ++seen)
    if (byte.size() != 2 || byte == "48" || byte.find_first_not_of("0123456789abcdef") != std::string::npos)
      return false;
  return seen == count;
}

std::string Hex(unsigned v) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", v & 0xFF);
  return text;
}

}  // namespace

TEST_F(NorqDiagnosis, TraceShowsEveryFrameTheNoiseAndTheRefusedFrame) {
  // 9000 bytes in pieces of 2048: the box's plan is hello, reads at 0, 2048, a read at 4096 with a
  // wrong sum, its resend, 6144, 8192 (808 bytes), DONE; tags count up from 1; noise before each.
  const std::string image = dir.Image("image.ird", 9000);
  const std::string tracePath = dir.File("trace.txt");
  std::string err;
  ASSERT_EQ(Run(image, image, {"--fault", "noise-bad-sum"}, {"--trace", tracePath}, &err), 0) << err;

  struct Read {
    unsigned offset, length;
  };
  const std::string kNoise = "<noise>";
  std::vector<std::string> expected;  // one per line, the time column dropped
  auto in = [&](unsigned tag, const std::string& rest) {
    expected.push_back(kNoise);
    expected.push_back("in  tag=" + Hex(tag) + " " + rest);
  };
  in(1, "cmd=1 HELLO len=0");
  expected.push_back("out tag=01 cmd=2 HELLO_REPLY len=0");
  unsigned tag = 2;
  const Read reads[] = {{0, 2048}, {2048, 2048}, {4096, 2048}, {6144, 2048}, {8192, 808}};
  for (const Read& r : reads) {
    if (r.offset == 4096) {
      // tag, cmd 4, len 6, length 0x0800, offset 0x00001000, and the sum one too high.
      const unsigned sum = (tag + 4 + 6 + 8 + 0x10) & 0xFF;
      expected.push_back(kNoise);
      expected.push_back("in  refused bad-sum 16 bytes (sum=" + Hex(sum + 1) + ", should be " + Hex(sum) +
                         "): 48 72 56 6c 0d " + Hex(tag) + " 04 00 06 08 00 00 00 10 00 " + Hex(sum + 1));
      ++tag;
    }
    in(tag, "cmd=4 READ len=6 offset=" + std::to_string(r.offset) + " length=" + std::to_string(r.length));
    expected.push_back("out tag=" + Hex(tag) + " cmd=5 READ_REPLY len=" + std::to_string(r.length));
    ++tag;
  }
  in(tag, "cmd=6 DONE len=0");

  const std::vector<std::string> lines = ReadLines(tracePath);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0][0], '#') << lines[0];
  ASSERT_EQ(lines.size(), expected.size() + 1) << err;
  long lastMs = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& line = lines[i + 1];
    SCOPED_TRACE("line " + std::to_string(i + 2) + ": " + line);
    // A right-aligned time in ms, one space, the rest.
    const size_t digits = line.find_first_not_of(' ');
    const size_t space = line.find(' ', digits);
    ASSERT_TRUE(digits != std::string::npos && space != std::string::npos && space > digits);
    ASSERT_EQ(line.substr(digits, space - digits).find_first_not_of("0123456789"), std::string::npos);
    const long ms = std::stol(line.substr(digits, space - digits));
    EXPECT_GE(ms, lastMs);  // time since start never runs back
    lastMs = ms;
    const std::string rest = line.substr(space + 1);
    if (expected[i] == kNoise)
      EXPECT_TRUE(IsNoiseLine(rest));
    else
      EXPECT_EQ(rest, expected[i]);
  }
}

TEST_F(NorqDiagnosis, TraceToStandardErrorAndABadTraceFile) {
  const std::string image = dir.Image("image.ird", 3000);
  std::string err;
  ASSERT_EQ(Run(image, image, {}, {"--trace", "-"}, &err), 0) << err;
  EXPECT_NE(err.find("in  tag=01 cmd=1 HELLO len=0"), std::string::npos) << err;
  EXPECT_NE(err.find("out tag=03 cmd=5 READ_REPLY len=952"), std::string::npos) << err;

  ChildProcess norq({kNorq, "--port", "/dev/null", "--trace", dir.File("no-such-dir/trace.txt"), image}, Env());
  EXPECT_EQ(norq.Wait(10s), 2);
  EXPECT_NE(norq.Stderr().find("cannot write the trace"), std::string::npos) << norq.Stderr();

  // The image named as the trace by mistake is refused, and left whole.
  ChildProcess same({kNorq, "--port", "/dev/null", "--trace", image, image}, Env());
  EXPECT_EQ(same.Wait(10s), 2);
  EXPECT_NE(same.Stderr().find("would overwrite the image"), std::string::npos) << same.Stderr();
  EXPECT_EQ(std::filesystem::file_size(image), 3000u);
}

TEST_F(NorqDiagnosis, EndReportTellsBytesDigestAndWhatTheBoxNeverAskedFor) {
  const std::string image = dir.Image("image.ird", 6000);
  std::string sha;
  {
    Sha256 digest;
    std::ifstream in(image, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    digest.Update(bytes.data(), bytes.size());
    sha = digest.HexDigest();
  }
  std::string err;
  // The whole image asked for: the summary, no warning.
  ASSERT_EQ(Run(image, image, {"--random-chunks", "--max-chunk", "900"}, {"--require-all"}, &err), 0) << err;
  EXPECT_NE(err.find("norq: served 6000 bytes of a 6000-byte image; image SHA-256 " + sha), std::string::npos) << err;
  EXPECT_EQ(err.find("warning"), std::string::npos) << err;

  // The box knows a shorter image than the one given to norq: it finishes early. A warning with
  // the range it never asked for; a failure only with --require-all.
  const std::string shorter = dir.Image("short.ird", 4000);  // the same first 4000 bytes
  ASSERT_EQ(Run(shorter, image, {}, {}, &err), 0) << err;
  EXPECT_NE(err.find("warning: the box finished without asking for 2000 of the image's 6000 bytes"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("warning:   offset 4000 to 5999 (2000 bytes)"), std::string::npos) << err;
  ASSERT_EQ(Run(shorter, image, {}, {"--require-all", "--quiet"}, &err), 1) << err;
  EXPECT_NE(err.find("warning:   offset 4000 to 5999 (2000 bytes)"), std::string::npos) << err;
  EXPECT_NE(err.find("--require-all"), std::string::npos) << err;
  EXPECT_EQ(err.find("served"), std::string::npos) << "quiet keeps the summary back: " << err;

  // A box that says it is done before its hello has been served nothing: it has failed, with a
  // reason of its own, quiet or not, with --require-all or not; the warning is told as well.
  ASSERT_EQ(Run(image, image, {"--fault", "done-first"}, {"--quiet"}, &err), 1) << err;
  EXPECT_NE(err.find("warning: the box said it was done before it said hello"), std::string::npos) << err;
  EXPECT_NE(err.find("norq: failed (nothing-served): the box said it was done before it was served a byte"),
            std::string::npos)
      << err;
  ASSERT_EQ(Run(image, image, {"--fault", "done-first"}, {"--require-all"}, &err), 1) << err;
  EXPECT_NE(err.find("failed (nothing-served)"), std::string::npos) << err;
  EXPECT_EQ(err.find("norq: done:"), std::string::npos) << err;
}

// An image of 0 bytes gives a box nothing: refused before the port is opened, a usage error.
TEST_F(NorqDiagnosis, AnEmptyImageIsRefusedBeforeThePortOpens) {
  const std::string image = dir.File("empty.ird");
  std::ofstream(image).close();
  const std::string boxImage = dir.Image("image.ird", 1000);
  ChildProcess sim({kBoxsim, "--image", boxImage, "--quiet", "--start-timeout-ms", "1500"});
  const std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty()) << sim.Stderr();
  ChildProcess norq({kNorq, "--port", port, image}, Env());
  EXPECT_EQ(norq.Wait(10s), 2) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("norq: image " + image + " is empty"), std::string::npos) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 1);
  EXPECT_EQ(JsonField(sim.LastLine(), "wire_bytes_from_host"), "0") << sim.LastLine();
}

// A USB adapter as norq -l sees it, from a fake sysfs tree whose device file and by-id name lead
// to the box simulator's pty: the identity in both listings, and the by-id name taken by -p.
TEST_F(NorqDiagnosis, ListShowsUsbIdentityAndTakesTheStableName) {
  namespace fs = std::filesystem;
  const std::string image = dir.Image("image.ird", 3000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000"});
  const std::string pty = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(pty.empty()) << sim.Stderr();

  const fs::path sys = dir.File("sys"), dev = dir.File("dev");
  const fs::path adapter = sys / "devices/pci0000:00/usb1/1-2";
  const fs::path port = adapter / "1-2:1.0/ttyUSB0";
  fs::create_directories(port);
  for (auto [name, value] : {std::pair{"idVendor", "10c4"}, {"idProduct", "ea60"}, {"manufacturer", "Silicon Labs"},
                             {"product", "CP2102 USB to UART Bridge Controller"}, {"serial", "0001"}})
    std::ofstream(adapter / name) << value << "\n";
  fs::create_directories(sys / "class/tty/ttyUSB0");
  fs::create_directory_symlink(port, sys / "class/tty/ttyUSB0/device");
  fs::create_directories(sys / "bus/usb-serial/drivers/cp210x");
  fs::create_directory_symlink(sys / "bus/usb-serial/drivers/cp210x", port / "driver");
  fs::create_directories(dev / "serial/by-id");
  fs::create_symlink(pty, dev / "ttyUSB0");
  const std::string byId = (dev / "serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0").string();
  fs::create_symlink("../../ttyUSB0", byId);

  std::vector<std::string> env = Env();
  for (std::string& e : env)
    if (e.rfind("NORQ_SYSFS_ROOT=", 0) == 0) e = "NORQ_SYSFS_ROOT=" + sys.string();
  env.push_back("NORQ_DEV_DIR=" + dev.string());
  // The adapter is the simulator's pseudo-terminal, which norq would otherwise not remember.
  env.push_back("NORQ_TEST_REMEMBER_PSEUDO_TERMINALS=1");
  {
    ChildProcess list({kNorq, "-l", "--json"}, env);
    EXPECT_EQ(list.Wait(10s), 0) << list.Stderr();
    const std::string expected = "{\"device\":\"" + (dev / "ttyUSB0").string() +
                                 "\",\"name\":\"ttyUSB0\",\"friendly_name\":\"CP2102 USB to UART Bridge Controller "
                                 "(ttyUSB0)\",\"usb\":true,\"vendor_id\":\"10c4\",\"product_id\":\"ea60\","
                                 "\"manufacturer\":\"Silicon Labs\",\"product\":\"CP2102 USB to UART Bridge "
                                 "Controller\",\"serial\":\"0001\",\"driver\":\"cp210x\",\"location\":\"\","
                                 "\"latency_timer_ms\":null,\"by_id\":[\"" + byId + "\"]}\n";
    EXPECT_EQ(list.Stdout(), expected);
  }
  {
    ChildProcess list({kNorq, "-l"}, env);
    EXPECT_EQ(list.Wait(10s), 0) << list.Stderr();
    EXPECT_NE(list.Stdout().find("\n    10c4:ea60 Silicon Labs CP2102 USB to UART Bridge Controller, serial 0001, "
                                 "driver cp210x\n    " + byId + "\n"),
              std::string::npos)
        << list.Stdout();
  }
  ChildProcess norq({kNorq, "--port", byId, image}, env);
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  // The stable name is the one remembered: the next run finds the adapter by it, whichever
  // ttyUSB it has become.
  std::ifstream saved(dir.File("config/norq/settings"));
  const std::string settings((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(settings.find("\nport=" + byId + "\n"), std::string::npos) << settings;
}
