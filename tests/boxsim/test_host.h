// A minimal loader host for driving the box simulator in tests: opens the pseudo-terminal the
// simulator names, sends the wake-up burst and answers frames from the image. Quirks make it
// misbehave on purpose, to show that the simulator notices.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/json_field.h"

namespace boxsim_test {

using Clock = std::chrono::steady_clock;

// Which field of the first read reply a careless host gets wrong.
enum class Spoil { Nothing, Sync, Command, Length, Sum };

struct HostQuirks {
  // Gives up after this long without a hello or read: shorter than the loader's, to keep the
  // tests quick, yet longer than the simulator's 1.5 s windows of expected silence.
  int watchdog_ms = 2500;
  bool wrong_payload_byte = false;    // the second read reply has one byte flipped
  bool wrong_tag = false;             // the first read reply carries the wrong tag
  Spoil spoil = Spoil::Nothing;
  bool serve_before_hello = false;    // ignores the hello rule
  bool keep_hello_on_unknown = false; // an unknown command does not reset the hello
  bool serve_bad_sum = false;         // answers frames whose sum is wrong
  bool serve_short_payload = false;   // answers a read with fewer than six payload bytes
  bool serve_past_end = false;        // answers a read that reaches past the end (zero-filled)
  int close_after_replies = -1;       // closes the line on the read after this many replies
  bool talk_after_done = false;       // sends a byte after DONE instead of closing at once
  std::vector<uint8_t> after_done = {};  // sent after DONE instead of closing at once: a host ready
                                        // for its next box wakes it (a burst) as soon as DONE is in
  bool mute = false;                  // answers nothing at all
  bool send_burst = true;
  std::vector<uint8_t> burst = {0x0D, 0x01, 0x0D, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00};
};

struct HostLog {
  int hellos = 0;
  int replies = 0;             // read replies sent
  int unanswered_reads = 0;    // read requests it let pass (no hello, too short)
  int bad_sums = 0;
  int lost_frames = 0;         // frames that broke off in the sync or body
  int unknown_commands = 0;
  bool done = false;           // saw DONE
  bool past_end = false;       // saw a read past the end and ended
  bool gave_up = false;        // its watchdog ended the transfer
  bool box_hung_up = false;    // the simulator closed its end
  std::vector<int> coverage;   // per image byte: how often it was served
  std::string failure;         // the host itself could not work (open, write)
};

// Serves one transfer over the pseudo-terminal at `path` and returns what it saw.
HostLog ServeTransfer(const std::string& path, const std::vector<uint8_t>& image, const HostQuirks& quirks);
// The same over a descriptor the caller opened and closes (such as a pseudo-terminal's master).
HostLog ServeTransferOn(int fd, const std::vector<uint8_t>& image, const HostQuirks& quirks);


// The simulator as a child process: stdout on a pipe, stderr in a file.
class BoxsimProcess {
 public:
  explicit BoxsimProcess(const std::vector<std::string>& args);
  ~BoxsimProcess();
  BoxsimProcess(const BoxsimProcess&) = delete;
  BoxsimProcess& operator=(const BoxsimProcess&) = delete;

  // The next stdout line, or false when none came before the deadline or stdout ended.
  bool ReadLine(std::string& line, Clock::time_point deadline);
  // Reads stdout to its end and reaps the child; false (and the child killed) when the deadline
  // passes first. Then exit_code, out_lines and stderr_text are filled.
  bool Finish(Clock::time_point deadline);

  int exit_code = -1;
  std::vector<std::string> out_lines;
  std::string stderr_text;

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::string err_path_;
};

}  // namespace boxsim_test
