// One run of the box: waits for the wake-up burst, carries out the plan's steps over the line and
// checks each of the host's reactions, collecting what the summary reports.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "line.h"
#include "monotonic.h"
#include "plan.h"

namespace boxsim {

struct Options;

struct Outcome {
  std::vector<std::string> errors;  // empty: every check held
  uint64_t bytes_served = 0;        // payload bytes received and found equal to the image
  uint64_t requests = 0;            // read requests sent, answered or not
  uint64_t replies = 0;             // read replies verified
  std::vector<Nanos> turnarounds;   // end of a request to the first byte of its reply
  Nanos started = 0, finished = 0;  // the box's first frame .. the end of its last exchange
  bool host_closed = false;         // the host closed the line where it may end
  Nanos host_close_after = -1;      // from the box's last word to that close
  uint64_t boot_bytes = 0;          // bytes of the boot log that went out after DONE
};

class Session {
 public:
  Session(Line& line, const std::vector<uint8_t>& image, const Options& options, std::vector<Step> steps);
  Outcome Run();
  // The box will be reset and run again: a host that has already closed and reopened the line
  // and begun waking the next box by the time DONE's wait looks is one that closed it.
  void ExpectAnotherRun() { another_run_ = true; }
  // A box just switched on: it speaks at once, with no wake-up burst to wait for.
  void SkipBurst() { skip_burst_ = true; }

 private:
  enum class Flow { Next, End };
  bool AwaitBurst();
  Flow Perform(const Step& step);
  std::vector<uint8_t> Frame(const Step& step, uint8_t tag);
  bool CheckReply(const Step& step, const std::string& what, uint8_t tag, Nanos sent_at);
  Flow AwaitQuiet(const Step& step, const std::string& what);
  // A pause: quiet until the pause file is there, the host quiet as well.
  Flow AwaitResume(const Step& step);
  // After DONE: the box restarts and prints its boot log (as its boot fault says).
  Flow Boot();
  // The host's answer to a wait while the box says nothing: Next when it said nothing either.
  Flow HostDuring(Line::Got got, const std::string& what);
  // One byte; `want`: how many the caller still needs, this one included.
  Line::Got Take(Nanos deadline, uint8_t& byte, size_t want = 1);
  void Fail(const std::string& text);
  void Note(const std::string& text) const;
  void ReportProgress();

  Line& line_;
  const std::vector<uint8_t>& image_;
  const Options& options_;
  std::vector<Step> steps_;
  Random noise_;
  uint8_t next_tag_ = 1;
  Nanos last_word_ = 0;  // when the box last finished sending
  int progress_tenths_ = 0;
  bool another_run_ = false;
  bool skip_burst_ = false;
  Outcome out_;
};

}  // namespace boxsim
