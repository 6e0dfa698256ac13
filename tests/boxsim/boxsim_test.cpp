// Drives the real box simulator with a minimal host over real pseudo-terminals: whole transfers,
// each fault met by a correct host, hosts that misbehave (which the simulator must report), and
// bad command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "boxsim/test_host.h"

namespace boxsim_test {
namespace {

// Every test bounds its wait for the simulator by this; it only guards against a hang.
constexpr auto kHangGuard = std::chrono::seconds(60);

std::vector<uint8_t> MakeImage(size_t size, uint64_t seed) {
  std::vector<uint8_t> image(size);
  uint64_t state = seed;
  for (uint8_t& b : image) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<uint8_t>(state >> 56);
  }
  return image;
}

class ImageFile {
 public:
  explicit ImageFile(const std::vector<uint8_t>& bytes) {
    char dir[] = "/tmp/boxsim_test_XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "";
    path_ = dir_ + "/image.ird";
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (f) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  ~ImageFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

std::string Field(const std::string& json, const std::string& key) { return JsonField(json, key); }

struct RunResult {
  int exit_code = -1;
  std::string json;
  std::string stderr_text;
  HostLog log;
  std::string problem;  // the run itself went wrong (no PORT line, a hang, extra output)
};

RunResult RunWithHost(const std::vector<std::string>& args, const std::vector<uint8_t>& image,
                      const HostQuirks& quirks) {
  RunResult r;
  BoxsimProcess box(args);
  const auto deadline = Clock::now() + kHangGuard;
  std::string line;
  if (!box.ReadLine(line, deadline) || line.rfind("PORT /", 0) != 0) {
    r.problem = "the first line is not PORT <path>: '" + line + "'";
  } else {
    r.log = ServeTransfer(line.substr(5), image, quirks);
    if (!r.log.failure.empty()) r.problem = r.log.failure;
  }
  if (!box.Finish(deadline)) r.problem += " boxsim did not end";
  r.exit_code = box.exit_code;
  r.stderr_text = box.stderr_text;
  if (box.out_lines.size() == 1)
    r.json = box.out_lines.front();
  else
    r.problem += " stdout after PORT has " + std::to_string(box.out_lines.size()) + " lines, not 1";
  return r;
}

std::vector<std::string> WithImage(const ImageFile& image, std::vector<std::string> args) {
  args.insert(args.begin(), {"--image", image.path()});
  return args;
}

std::string FaultOf(const std::vector<std::string>& args) {
  const auto it = std::find(args.begin(), args.end(), "--fault");
  return it != args.end() && it + 1 != args.end() ? *(it + 1) : "none";
}

// ---- Transfers with a correct host: everything must check out. ----

struct Seen {  // what the host saw
  int hellos;
  int unanswered_reads;
  int bad_sums;
  bool lost_frames;
  int unknown_commands;
  bool done;
  bool past_end;
  bool gave_up;
};

struct TransferCase {
  const char* name;
  size_t image_size;
  std::vector<std::string> args;
  uint64_t bytes_served;
  int requests;          // read requests the box sends; -1 where pieces are random
  bool every_byte_once;  // the host served each byte of the image exactly once
  bool host_closed;      // the simulator saw the host close the line where it may end
  Seen seen;
};

const Seen kPlain{1, 0, 0, false, 0, true, false, false};

const TransferCase kTransfers[] = {
    {"fixed_chunks", 8192, {"--chunk", "1024"}, 8192, 8, true, true, kPlain},
    {"odd_size_default_chunk", 12345, {}, 12345, 7, true, true, kPlain},
    {"random_chunks", 20011, {"--random-chunks", "--max-chunk", "900", "--seed", "7"}, 20011, -1, true, true, kPlain},
    {"random_chunks_default_max", 30000, {"--random-chunks"}, 30000, -1, true, true, kPlain},
    {"one_byte_image", 1, {}, 1, 1, true, true, kPlain},
    {"empty_image", 0, {}, 0, 0, true, true, kPlain},
    {"paced_115200", 3000, {"--baud", "115200", "--chunk", "1000"}, 3000, 3, true, true, kPlain},
    {"before_hello", 5000, {"--fault", "before-hello", "--chunk", "1000"}, 5000, 6, true, true,
     {1, 1, 0, false, 0, true, false, false}},
    {"unknown_cmd", 5000, {"--fault", "unknown-cmd", "--chunk", "1000"}, 5000, 6, true, true,
     {2, 1, 0, false, 1, true, false, false}},
    {"unknown_cmd_empty_image", 0, {"--fault", "unknown-cmd"}, 0, 2, true, true,
     {2, 1, 0, false, 1, true, false, false}},
    {"noise", 9000, {"--fault", "noise", "--random-chunks", "--max-chunk", "700"}, 9000, -1, true, true, kPlain},
    {"bad_sum", 5000, {"--fault", "bad-sum", "--chunk", "1000"}, 5000, 6, true, true,
     {1, 0, 1, false, 0, true, false, false}},
    {"bad_sum_empty_image", 0, {"--fault", "bad-sum"}, 0, 2, true, true, {1, 0, 1, false, 0, true, false, false}},
    {"broken_sync", 5000, {"--fault", "broken-sync", "--chunk", "1000"}, 5000, 6, true, true,
     {1, 0, 0, true, 0, true, false, false}},
    {"short_frame", 5000, {"--fault", "short-frame", "--chunk", "1000"}, 5000, 6, true, true,
     {1, 0, 0, true, 0, true, false, false}},
    {"short_payload", 5000, {"--fault", "short-payload", "--chunk", "1000"}, 5000, 6, true, true,
     {1, 1, 0, false, 0, true, false, false}},
    {"zero_length", 5000, {"--fault", "zero-length", "--chunk", "1000"}, 5000, 6, true, true, kPlain},
    {"past_end", 5000, {"--fault", "past-end", "--chunk", "1000"}, 1000, 2, false, true,
     {1, 0, 0, false, 0, false, true, false}},
    {"silent", 5000, {"--fault", "silent", "--chunk", "1000"}, 1000, 1, false, true,
     {1, 0, 0, false, 0, false, false, true}},
    // A correct host waits for the box forever; the simulator ends after its reply timeout.
    {"never_speak", 5000, {"--fault", "never-speak", "--reply-timeout-ms", "300"}, 0, 0, false, false,
     {0, 0, 0, false, 0, false, false, false}},
    {"long_pieces", 140000, {"--fault", "long-pieces"}, 140000, 3, true, true, kPlain},
    // At a pace the box takes a reply in a few runs, not byte by byte: a frame's faults must still
    // part the host's frames where they did.
    {"paced_noise", 9000, {"--baud", "115200", "--fault", "noise", "--random-chunks", "--max-chunk", "700"}, 9000, -1,
     true, true, kPlain},
    {"paced_bad_sum", 5000, {"--baud", "115200", "--fault", "bad-sum", "--chunk", "1000"}, 5000, 6, true, true,
     {1, 0, 1, false, 0, true, false, false}},
    {"paced_broken_sync", 5000, {"--baud", "115200", "--fault", "broken-sync", "--chunk", "1000"}, 5000, 6, true, true,
     {1, 0, 0, true, 0, true, false, false}},
    {"paced_short_frame", 5000, {"--baud", "115200", "--fault", "short-frame", "--chunk", "1000"}, 5000, 6, true,
     true, {1, 0, 0, true, 0, true, false, false}},
    {"paced_long_pieces", 140000, {"--baud", "460800", "--fault", "long-pieces"}, 140000, 3, true, true, kPlain},
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class Transfer : public testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, ChecksOutWithACorrectHost) {
  const TransferCase& c = GetParam();
  const std::vector<uint8_t> image = MakeImage(c.image_size, 42);
  const ImageFile file(image);
  std::vector<std::string> args = WithImage(file, c.args);
  args.push_back("--quiet");
  const RunResult r = RunWithHost(args, image, HostQuirks{});
  ASSERT_EQ(r.problem, "") << r.stderr_text;

  EXPECT_EQ(r.exit_code, 0) << r.json << "\n" << r.stderr_text;
  EXPECT_EQ(Field(r.json, "ok"), "true") << r.json;
  EXPECT_EQ(Field(r.json, "errors"), "[]");
  EXPECT_EQ(Field(r.json, "fault"), "\"" + FaultOf(c.args) + "\"");
  EXPECT_EQ(Field(r.json, "image_bytes"), std::to_string(c.image_size));
  EXPECT_EQ(Field(r.json, "bytes_served"), std::to_string(c.bytes_served));
  if (c.requests >= 0) {
    EXPECT_EQ(Field(r.json, "requests"), std::to_string(c.requests));
  }
  EXPECT_EQ(Field(r.json, "host_closed"), c.host_closed ? "true" : "false");
  for (const char* key : {"elapsed_s", "payload_Bps", "p50", "p99", "max", "wire_bytes_to_host",
                          "wire_bytes_from_host"})
    EXPECT_NE(Field(r.json, key).find_first_of("0123456789"), std::string::npos) << key << " in " << r.json;
  const auto baud = std::find(c.args.begin(), c.args.end(), "--baud");
  if (baud != c.args.end()) {
    // A paced box never beats its line: in its run (the wake-up burst came before) the box's frames
    // and the host's replies follow one another, and each byte takes ten bit times to cross.
    const double bytes_a_second = std::stod(*(baud + 1)) / 10;
    const double crossed = std::stod(Field(r.json, "wire_bytes_to_host")) +
                           std::stod(Field(r.json, "wire_bytes_from_host")) - 10;
    EXPECT_GE(std::stod(Field(r.json, "elapsed_s")) + 1e-6, crossed / bytes_a_second) << r.json;
  }

  EXPECT_EQ(r.log.hellos, c.seen.hellos);
  EXPECT_EQ(r.log.unanswered_reads, c.seen.unanswered_reads);
  EXPECT_EQ(r.log.bad_sums, c.seen.bad_sums);
  EXPECT_EQ(r.log.lost_frames > 0, c.seen.lost_frames);
  EXPECT_EQ(r.log.unknown_commands, c.seen.unknown_commands);
  EXPECT_EQ(r.log.done, c.seen.done);
  EXPECT_EQ(r.log.past_end, c.seen.past_end);
  EXPECT_EQ(r.log.gave_up, c.seen.gave_up);

  // No byte is asked for twice once it was answered, and a whole run asks for each one.
  const auto most = std::max_element(r.log.coverage.begin(), r.log.coverage.end());
  if (most != r.log.coverage.end()) {
    EXPECT_LE(*most, 1) << "byte " << (most - r.log.coverage.begin());
  }
  if (c.every_byte_once) {
    const auto gap = std::find(r.log.coverage.begin(), r.log.coverage.end(), 0);
    EXPECT_EQ(gap, r.log.coverage.end()) << "byte " << (gap - r.log.coverage.begin()) << " never asked for";
  }
}

INSTANTIATE_TEST_SUITE_P(boxsim, Transfer, testing::ValuesIn(kTransfers),
                         [](const testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

// ---- Hosts that get it wrong: the simulator must say so and fail. ----

struct WrongHostCase {
  const char* name;
  std::vector<std::string> args;
  HostQuirks quirks;
  const char* error_part;  // a piece of the error text that names the problem
};

const WrongHostCase kWrongHosts[] = {
    {"wrong_payload_byte", {}, {.wrong_payload_byte = true}, "wrong payload byte"},
    {"wrong_tag", {}, {.wrong_tag = true}, "wrong tag"},
    {"broken_reply_sync", {}, {.spoil = Spoil::Sync}, "where sync byte 3 (0x6C) belongs"},
    {"wrong_reply_command", {}, {.spoil = Spoil::Command}, "has command 4 instead of 5"},
    {"wrong_reply_length", {}, {.spoil = Spoil::Length}, "announces 1001 payload bytes instead of 1000"},
    {"wrong_reply_sum", {}, {.spoil = Spoil::Sum}, "has the sum"},
    {"wrong_burst", {}, {.burst = {0x0D, 0x01, 0x0D, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x01}}, "wake-up burst"},
    {"no_burst", {"--start-timeout-ms", "300"}, {.send_burst = false}, "no wake-up burst within 300 ms"},
    {"mute", {"--reply-timeout-ms", "300"}, {.mute = true}, "no reply to the hello"},
    {"closes_mid_transfer", {}, {.close_after_replies = 2}, "line closed while waiting for the reply"},
    {"answers_before_hello", {"--fault", "before-hello"}, {.serve_before_hello = true}, "must not"},
    {"keeps_hello_after_unknown_cmd", {"--fault", "unknown-cmd"}, {.keep_hello_on_unknown = true}, "must not"},
    {"answers_bad_sum", {"--fault", "bad-sum"}, {.serve_bad_sum = true}, "with a wrong sum"},
    {"answers_short_payload", {"--fault", "short-payload"}, {.serve_short_payload = true}, "2-byte payload"},
    {"answers_past_end", {"--fault", "past-end"}, {.serve_past_end = true}, "must not"},
    {"talks_after_done", {}, {.talk_after_done = true}, "answered the DONE"},
    // What begins as the wake-up for the next box and then is not.
    {"half_a_burst_then_more_after_done", {}, {.after_done = {0x0D, 0x01, 0x0D, 0x02}}, "answered the DONE"},
    // At a pace the box asks its line for a reply's header, then for its payload and sum at once.
    {"paced_wrong_payload_byte", {"--baud", "115200"}, {.wrong_payload_byte = true}, "wrong payload byte"},
    {"paced_wrong_reply_length", {"--baud", "115200"}, {.spoil = Spoil::Length},
     "announces 1001 payload bytes instead of 1000"},
    {"paced_wrong_reply_sum", {"--baud", "115200"}, {.spoil = Spoil::Sum}, "has the sum"},
    {"paced_mute", {"--baud", "115200", "--reply-timeout-ms", "300"}, {.mute = true}, "no reply to the hello"},
    {"paced_closes_mid_transfer", {"--baud", "115200"}, {.close_after_replies = 2},
     "line closed while waiting for the reply"},
};

// A host that wakes its next box as soon as the DONE is in (norq on a line, box after box) sends
// the wake-up burst on the same line: on the box's last run that is no answer to the DONE, and
// the box's verdict is its own, ok.
TEST(WakeAfterDone, TheNextBoxsBurstOnTheLastRunIsNoAnswerToTheDone) {
  const std::vector<uint8_t> image = MakeImage(5000, 7);
  const ImageFile file(image);
  std::vector<std::string> args = WithImage(file, {"--chunk", "1000", "--quiet"});
  HostQuirks quirks;
  quirks.after_done = quirks.burst;
  const RunResult r = RunWithHost(args, image, quirks);
  ASSERT_EQ(r.problem, "") << r.stderr_text;
  EXPECT_EQ(r.exit_code, 0) << r.json;
  EXPECT_EQ(Field(r.json, "ok"), "true") << r.json;
  EXPECT_EQ(Field(r.json, "host_closed"), "true") << r.json;
  EXPECT_EQ(Field(r.json, "bytes_served"), "5000") << r.json;
}

// A host that gives up on a silent box and opens its line again for the next box at once (norq
// on a line, box after box) may send the next burst before the box could see the line close: the
// burst is the host's giving up, and the next run begins with it.
TEST(WakeAfterGivingUp, ABurstRightAfterASilentRunIsTheHostGivingUp) {
  const std::vector<uint8_t> image = MakeImage(5000, 7);
  const ImageFile file(image);
  BoxsimProcess sim(WithImage(file, {"--chunk", "1000", "--fault", "silent", "--first-run-faults", "--runs", "2",
                                     "--start-timeout-ms", "20000", "--quiet"}));
  const auto deadline = Clock::now() + kHangGuard;
  std::string port;
  ASSERT_TRUE(sim.ReadLine(port, deadline));
  ASSERT_EQ(port.rfind("PORT /", 0), 0u) << port;
  // One open line for both runs: the box never sees it close.
  const int fd = open(port.substr(5).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios raw{};
  tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  const HostLog first = ServeTransferOn(fd, image, HostQuirks{});
  EXPECT_TRUE(first.gave_up) << first.failure;
  const HostLog second = ServeTransferOn(fd, image, HostQuirks{});
  EXPECT_TRUE(second.done) << second.failure;
  close(fd);
  ASSERT_TRUE(sim.Finish(deadline));
  EXPECT_EQ(sim.exit_code, 0) << sim.stderr_text;
  ASSERT_EQ(sim.out_lines.size(), 2u) << sim.stderr_text;
  EXPECT_EQ(Field(sim.out_lines[0], "ok"), "true") << sim.out_lines[0];
  EXPECT_EQ(Field(sim.out_lines[0], "host_closed"), "true") << sim.out_lines[0];
  EXPECT_EQ(Field(sim.out_lines[1], "ok"), "true") << sim.out_lines[1];
  EXPECT_EQ(Field(sim.out_lines[1], "bytes_served"), "5000") << sim.out_lines[1];
}

// A switch that changes again while its box boots (`touch` makes the file, then sets its times)
// is one switching on: after its run the box stays dark until it is switched off and on again.
TEST(PowerSwitch, ASwitchThatChangesWhileTheBoxBootsSwitchesItOnOnce) {
  const std::vector<uint8_t> image = MakeImage(3000, 5);
  const ImageFile file(image);
  char made[] = "/tmp/boxsim_switch_XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made, box = dir + "/box-1";
  // Switched on before the box is there: it boots as soon as it starts.
  const int fd = open(box.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  BoxsimProcess sim(WithImage(file, {"--switch-dir", dir, "--runs", "2", "--start-timeout-ms", "1500", "--quiet"}));
  const auto deadline = Clock::now() + kHangGuard;
  std::string port;
  ASSERT_TRUE(sim.ReadLine(port, deadline));
  ASSERT_EQ(port.rfind("PORT /", 0), 0u) << port;
  // The switch's second change, while the box boots.
  ASSERT_EQ(chmod(box.c_str(), 0600), 0);
  const HostLog served = ServeTransfer(port.substr(5), image, HostQuirks{});
  EXPECT_TRUE(served.done) << served.failure;
  ASSERT_TRUE(sim.Finish(deadline));
  unlink(box.c_str());
  rmdir(dir.c_str());
  ASSERT_EQ(sim.out_lines.size(), 2u) << sim.stderr_text;
  EXPECT_EQ(Field(sim.out_lines[0], "ok"), "true") << sim.out_lines[0];
  // The second run was never switched on: it did not speak into a line nobody served.
  EXPECT_NE(sim.out_lines[1].find("not switched on"), std::string::npos) << sim.out_lines[1];
}

void PrintTo(const WrongHostCase& c, std::ostream* os) { *os << c.name; }

class WrongHost : public testing::TestWithParam<WrongHostCase> {};

TEST_P(WrongHost, IsReported) {
  const WrongHostCase& c = GetParam();
  const std::vector<uint8_t> image = MakeImage(5000, 7);
  const ImageFile file(image);
  std::vector<std::string> args = WithImage(file, c.args);
  args.insert(args.end(), {"--chunk", "1000", "--quiet"});
  const RunResult r = RunWithHost(args, image, c.quirks);
  ASSERT_EQ(r.problem, "") << r.stderr_text;
  EXPECT_EQ(r.exit_code, 1) << r.json;
  EXPECT_EQ(Field(r.json, "ok"), "false") << r.json;
  EXPECT_NE(Field(r.json, "errors").find(c.error_part), std::string::npos) << r.json;
}

INSTANTIATE_TEST_SUITE_P(boxsim, WrongHost, testing::ValuesIn(kWrongHosts),
                         [](const testing::TestParamInfo<WrongHostCase>& info) { return std::string(info.param.name); });

// ---- Bad command lines: exit 2, a clear message, no PORT line. ----

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "IMAGE" stands for a real image path
  const char* message_part;
};

const UsageCase kUsage[] = {
    {"no_image", {}, "--image FILE is required"},
    {"unknown_option", {"--image", "IMAGE", "--bogus"}, "unknown option '--bogus'"},
    {"missing_value", {"--image", "IMAGE", "--reply-timeout-ms"}, "--reply-timeout-ms needs a value"},
    {"chunk_zero", {"--image", "IMAGE", "--chunk", "0"}, "--chunk wants a whole number from 1 to 65535"},
    {"chunk_too_big", {"--image", "IMAGE", "--chunk", "65536"}, "--chunk wants"},
    {"chunk_not_a_number", {"--image", "IMAGE", "--chunk", "12x"}, "--chunk wants"},
    {"baud_too_low", {"--image", "IMAGE", "--baud", "5"}, "--baud wants"},
    {"chunk_and_random", {"--image", "IMAGE", "--chunk", "100", "--random-chunks"}, "exclude each other"},
    {"max_chunk_alone", {"--image", "IMAGE", "--max-chunk", "10"}, "--max-chunk only goes with --random-chunks"},
    {"unknown_fault", {"--image", "IMAGE", "--fault", "bogus"}, "unknown fault 'bogus'"},
    {"fault_sets_length", {"--image", "IMAGE", "--fault", "long-pieces", "--chunk", "10"}, "sets the piece length"},
    {"image_missing", {"--image", "/nonexistent/boxsim/image.ird"}, "cannot open the image"},
    {"image_is_a_directory", {"--image", "/tmp"}, "not a regular file"},
    {"device_missing", {"--image", "IMAGE", "--device", "/nonexistent/ttyS9"}, "cannot open /nonexistent/ttyS9"},
    {"device_not_a_terminal", {"--image", "IMAGE", "--device", "/dev/null"}, "/dev/null is not a serial device"},
    {"boxes_zero", {"--image", "IMAGE", "--boxes", "0"}, "--boxes wants a whole number from 1 to 128"},
    {"boxes_too_many", {"--image", "IMAGE", "--boxes", "129"}, "--boxes wants a whole number from 1 to 128"},
    {"boxes_on_a_device", {"--image", "IMAGE", "--boxes", "2", "--device", "/dev/null"}, "drop --device"},
    {"runs_zero", {"--image", "IMAGE", "--runs", "0"}, "--runs wants"},
    {"box_fault_without_box", {"--image", "IMAGE", "--box-fault", "silent"}, "--box-fault wants BOX:NAME"},
    {"box_fault_past_the_boxes", {"--image", "IMAGE", "--boxes", "2", "--box-fault", "3:silent"}, "names box 3 of 2"},
    {"box_fault_unknown", {"--image", "IMAGE", "--boxes", "2", "--box-fault", "2:bogus"}, "unknown fault 'bogus'"},
    {"box_fault_sets_length", {"--image", "IMAGE", "--boxes", "2", "--chunk", "10", "--box-fault", "2:long-pieces"},
     "sets the piece length"},
    {"boot_fault_unknown", {"--image", "IMAGE", "--boot-fault", "reboot"}, "unknown boot fault 'reboot'"},
    {"boot_log_missing", {"--image", "IMAGE", "--boot-log", "/nonexistent/boot.log"}, "--boot-log: cannot open"},
    {"boot_delay_not_a_number", {"--image", "IMAGE", "--boot-delay-ms", "soon"}, "--boot-delay-ms wants"},
    {"box_boot_fault_past_the_boxes", {"--image", "IMAGE", "--boxes", "2", "--box-boot-fault", "3:panic"},
     "--box-boot-fault names box 3 of 2"},
    {"box_boot_fault_without_box", {"--image", "IMAGE", "--box-boot-fault", "panic"}, "--box-boot-fault wants BOX:NAME"},
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, EndsWithExitTwoAndAMessage) {
  const UsageCase& c = GetParam();
  const ImageFile file(MakeImage(10, 1));
  std::vector<std::string> args = c.args;
  std::replace(args.begin(), args.end(), std::string("IMAGE"), file.path());
  BoxsimProcess box(args);
  ASSERT_TRUE(box.Finish(Clock::now() + kHangGuard));
  EXPECT_EQ(box.exit_code, 2);
  EXPECT_TRUE(box.out_lines.empty()) << box.out_lines.front();
  EXPECT_NE(box.stderr_text.find(c.message_part), std::string::npos) << box.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(boxsim, Usage, testing::ValuesIn(kUsage),
                         [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// ---- A USB adapter's latency timer between the box and the host. ----

// Each of the box's frames is shorter than the adapter's 62-byte packet, so the timer holds each
// one until it expires: never more than one period, and, as the box sends its next request as
// soon as a reply is in, nearly a whole one. The summary's adapter_held_ms is their sum, which
// the latency benchmark reads; without the option nothing is held.
TEST(boxsim, AnAdapterLatencyHoldsTheBoxsFramesAndTheSummarySaysHowLong) {
  const std::vector<uint8_t> image = MakeImage(5000, 11);
  const ImageFile file(image);
  // hello, five read requests, done
  const double frames = 7;
  struct Case {
    std::vector<std::string> args;
    double least_ms, most_ms;
  } cases[] = {
      {{}, 0, 0},
      // Nearly seven periods here; more than two even on a busy machine, where the host's
      // slower replies shorten each hold.
      {{"--adapter-latency-ms", "40"}, 2 * 40, frames * 40},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = WithImage(file, {"--chunk", "1000", "--quiet"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = RunWithHost(args, image, HostQuirks{});
    ASSERT_EQ(r.problem, "") << r.stderr_text;
    EXPECT_EQ(r.exit_code, 0) << r.json;
    EXPECT_EQ(Field(r.json, "requests"), "5") << r.json;
    const double held = std::stod(Field(r.json, "adapter_held_ms"));
    EXPECT_GE(held, c.least_ms) << r.json;
    EXPECT_LE(held, c.most_ms) << r.json;
    EXPECT_LE(held / 1000, std::stod(Field(r.json, "elapsed_s"))) << r.json;
  }
}

// ---- A device named on the command line: the test holds the pseudo-terminal's master. ----

TEST(boxsim, ServesOverANamedDeviceAndSeesTheHostClose) {
  const std::vector<uint8_t> image = MakeImage(4000, 3);
  const ImageFile file(image);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);

  BoxsimProcess box({"--image", file.path(), "--device", slave, "--baud", "115200", "--chunk", "512", "--quiet"});
  std::string line;
  ASSERT_TRUE(box.ReadLine(line, Clock::now() + kHangGuard));
  EXPECT_EQ(line, "PORT " + slave);
  const HostLog log = ServeTransferOn(master, image, HostQuirks{});
  close(master);
  ASSERT_TRUE(box.Finish(Clock::now() + kHangGuard));
  ASSERT_EQ(box.out_lines.size(), 1u);
  const std::string& json = box.out_lines.front();
  EXPECT_EQ(box.exit_code, 0) << json;
  EXPECT_EQ(Field(json, "bytes_served"), "4000");
  EXPECT_EQ(Field(json, "host_closed"), "true");
  EXPECT_TRUE(log.done);
}

}  // namespace
}  // namespace boxsim_test
