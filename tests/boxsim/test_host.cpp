/*
 * Plays a loader's host against the box simulator and runs the simulator as a child process.
 * ServeTransfer opens a pseudo-terminal, sets it raw and hands it to ServeTransferOn, where a Host
 * sends the wake-up burst and then loops: it receives framed requests, answers hellos and read
 * requests from the image, and records everything in a HostLog. HostQuirks bend that behaviour so
 * the simulator has host faults to report. BoxsimProcess spawns the simulator with stdout on a
 * pipe and stderr in a temporary file. The tests call ReadLine for the PORT line, serve the
 * transfer, then call Finish to gather the remaining lines, the exit code and stderr.
 */
#include "test_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// posix_spawn needs the environment passed explicitly, so the child gets the test's own.
extern char** environ;

namespace boxsim_test {
namespace {

// Every frame in both directions starts with these five bytes; the checksum covers only what
// follows them.
constexpr uint8_t kSync[5] = {0x48, 0x72, 0x56, 0x6C, 0x0D};
// The loader's frame receiver waits this long for each sync byte and for a frame's body.
constexpr auto kSyncWait = std::chrono::milliseconds(500);
constexpr auto kBodyWait = std::chrono::milliseconds(1000);

// The time left rounded up to whole milliseconds and clamped at zero, because a negative poll
// timeout would wait forever. With 0.2 ms left this gives 1.
int PollMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Holds references to the image, quirks and log, which must outlive it; ServeTransferOn uses it
// only as a temporary.
class Host {
 public:
  Host(int fd, const std::vector<uint8_t>& image, const HostQuirks& quirks, HostLog& log)
      : fd_(fd), image_(image), quirks_(quirks), log_(log) {
    // One counter per image byte, raised each time that byte is served; the tests want no counter
    // above one.
    log_.coverage.assign(image.size(), 0);
  }

  void Run() {
    if (quirks_.send_burst && !Write(quirks_.burst.data(), quirks_.burst.size())) return;
    bool hello = false;
    bool spoke = false;
    Clock::time_point last_word = Clock::now();
    for (;;) {
      const Rx rx = Receive();
      if (rx == Rx::Closed) {
        log_.box_hung_up = true;
        return;
      }
      // Checked after every Receive, including timeouts, so a give-up lands within one sync wait
      // (500 ms) after watchdog_ms passes. Lost frames and bad sums do not reset last_word.
      if (spoke && Clock::now() - last_word > std::chrono::milliseconds(quirks_.watchdog_ms)) {
        log_.gave_up = true;
        return;
      }
      if (rx == Rx::Timeout) continue;
      if (rx == Rx::Lost) {
        ++log_.lost_frames;
        continue;
      }
      if (rx == Rx::BadSum) {
        ++log_.bad_sums;
        // A frame with a bad sum normally gets no answer; serve_bad_sum lets it fall through and
        // be answered anyway.
        if (!quirks_.serve_bad_sum) continue;
      }
      const uint8_t tag = frame_[0];
      const uint8_t cmd = frame_[1];
      // The payload length is big-endian in header bytes 2 and 3. For example, 0x03 0xE8 is 1000.
      const size_t len = static_cast<size_t>(frame_[2]) << 8 | frame_[3];
      const uint8_t* payload = frame_.data() + 4;
      switch (cmd) {
        case 1:
          ++log_.hellos;
          hello = spoke = true;
          last_word = Clock::now();
          if (!Send(tag, 2, {})) return;
          break;
        case 4: {
          spoke = true;
          last_word = Clock::now();
          // A read request is left unanswered before any hello, or when its payload is shorter
          // than the six bytes holding length and offset.
          if ((!hello && !quirks_.serve_before_hello) || (len < 6 && !quirks_.serve_short_payload)) {
            ++log_.unanswered_reads;
            break;
          }
          const size_t length = static_cast<size_t>(payload[0]) << 8 | payload[1];
          const uint64_t offset = len >= 6 ? (uint64_t{payload[2]} << 24 | uint64_t{payload[3]} << 16 |
                                              uint64_t{payload[4]} << 8 | payload[5])
                                           : 0;
          // For example, offset 4500 with length 1000 on a 5000-byte image reaches 5500, so the
          // host stops serving and records past_end.
          if (offset + length > image_.size() && !quirks_.serve_past_end) {
            log_.past_end = true;
            return;
          }
          // Returning drops the line without a reply. With close_after_replies = 2, the third
          // request ends the host.
          if (log_.replies == quirks_.close_after_replies) return;
          std::vector<uint8_t> data(length, 0);
          // Bytes beyond the image's end stay zero and are not counted in coverage.
          for (size_t i = 0; i < length && offset + i < image_.size(); ++i) {
            data[i] = image_[offset + i];
            ++log_.coverage[offset + i];
          }
          // Only the second reply is corrupted, at its middle byte: with length 1000, byte 500 has
          // bit 0x20 flipped.
          if (quirks_.wrong_payload_byte && log_.replies == 1 && length > 0) data[length / 2] ^= 0x20;
          const bool first = log_.replies == 0;
          const uint8_t reply_tag = quirks_.wrong_tag && first ? uint8_t(tag + 1) : tag;
          const Spoil spoil = first ? quirks_.spoil : Spoil::Nothing;
          // One extra payload byte, so a reply to a 1000-byte request announces 1001.
          if (spoil == Spoil::Length) data.push_back(0);
          ++log_.replies;
          if (!Send(reply_tag, spoil == Spoil::Command ? 4 : 5, data, spoil)) return;
          break;
        }
        case 6:
          log_.done = true;
          // Writes the extra bytes, then drains the line until the simulator closes it, so the
          // simulator reads them before it ends.
          if (!quirks_.after_done.empty()) {
            if (!Write(quirks_.after_done.data(), quirks_.after_done.size())) return;
            while (Receive() != Rx::Closed) {
            }
            log_.box_hung_up = true;
          }
          if (quirks_.talk_after_done) {
            const uint8_t extra = 0x00;
            if (!Write(&extra, 1)) return;
            // Stay until the simulator is through with us, so that it does see the byte.
            while (Receive() != Rx::Closed) {
            }
            log_.box_hung_up = true;
          }
          return;
        default:
          ++log_.unknown_commands;
          // An unknown command makes the host forget the hello, so reads go unanswered until a new
          // hello arrives.
          if (!quirks_.keep_hello_on_unknown) hello = false;
          break;
      }
    }
  }

 private:
  enum class Rx { Frame, Timeout, BadSum, Lost, Closed };

  // False when the deadline passed or the line closed (closed_ tells which).
  bool GetByte(uint8_t& byte, Clock::time_point deadline) {
    // Refills the buffer with up to 4096 bytes per read. A poll that wakes early or is interrupted
    // simply loops, and a read of zero or a hard error sets the sticky closed_.
    while (pos_ == len_) {
      if (closed_) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, PollMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (Clock::now() >= deadline) return false;
        continue;
      }
      const ssize_t got = read(fd_, in_, sizeof in_);
      if (got > 0) {
        pos_ = 0;
        len_ = static_cast<size_t>(got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
      }
    }
    byte = in_[pos_++];
    return true;
  }

  // Mirrors the loader's receiver: the sync search gives up on the first wrong byte after a
  // partial match, and the body must be complete within its own deadline.
  Rx Receive() {
    size_t matched = 0;
    // Each sync byte gets its own window, restarted after every match. Bytes that arrive before
    // the first match are skipped as noise.
    auto deadline = Clock::now() + kSyncWait;
    uint8_t b = 0;
    while (matched < sizeof kSync) {
      // Closed takes precedence; otherwise Lost if part of the sync had matched, Timeout if none
      // had.
      if (!GetByte(b, deadline)) return closed_ ? Rx::Closed : matched ? Rx::Lost : Rx::Timeout;
      if (b == kSync[matched]) {
        ++matched;
        deadline = Clock::now() + kSyncWait;
      } else if (matched > 0) {
        return Rx::Lost;
      }
    }
    // The whole body shares a single deadline, unlike the per-byte windows of the sync search.
    deadline = Clock::now() + kBodyWait;
    frame_.clear();
    // Tag, command, two length bytes and the sum make five; once the length is known the need
    // grows. A 1000-byte payload gives 1005.
    size_t need = 5;
    while (frame_.size() < need) {
      if (!GetByte(b, deadline)) return closed_ ? Rx::Closed : Rx::Lost;
      frame_.push_back(b);
      if (frame_.size() == 4) need = 5 + (static_cast<size_t>(frame_[2]) << 8 | frame_[3]);
    }
    // The low byte of the sum over tag, command, length and payload. For example, 01 02 00 00 plus
    // nothing gives 0x03.
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < frame_.size(); ++i) sum += frame_[i];
    return static_cast<uint8_t>(sum) == frame_.back() ? Rx::Frame : Rx::BadSum;
  }

  bool Send(uint8_t tag, uint8_t cmd, const std::vector<uint8_t>& payload, Spoil spoil = Spoil::Nothing) {
    // A mute host reports success but writes nothing, so the simulator waits out its reply
    // timeout.
    if (quirks_.mute) return true;
    std::vector<uint8_t> out(kSync, kSync + 5);
    // Index 3 is overwritten with 'L', which differs from kSync[3].
    if (spoil == Spoil::Sync) out[3] = 'L';
    out.insert(out.end(), {tag, cmd, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())});
    out.insert(out.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (size_t i = 5; i < out.size(); ++i) sum += out[i];
    out.push_back(static_cast<uint8_t>(spoil == Spoil::Sum ? sum + 1 : sum));
    return Write(out.data(), out.size());
  }

  // Loops over partial writes and retries EINTR. A zero or failed write marks the line closed and
  // returns false, which makes Run stop.
  bool Write(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      const ssize_t put = write(fd_, bytes, count);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        closed_ = true;  // the simulator has gone
        return false;
      }
      bytes += put;
      count -= static_cast<size_t>(put);
    }
    return true;
  }

  // Not owned: the caller opens and closes it.
  int fd_;
  const std::vector<uint8_t>& image_;
  const HostQuirks& quirks_;
  HostLog& log_;
  // pos_ is how far the buffered bytes were consumed and len_ how many were read; GetByte refills
  // only when they meet.
  uint8_t in_[4096];
  size_t pos_ = 0, len_ = 0;
  bool closed_ = false;
  // The frame after its sync: tag, command, length high and low, payload, then the sum.
  std::vector<uint8_t> frame_;
};

}  // namespace

// Leaves fd open, so one line can serve consecutive runs. Bytes already buffered by the Host are
// dropped when it ends.
HostLog ServeTransferOn(int fd, const std::vector<uint8_t>& image, const HostQuirks& quirks) {
  HostLog log;
  Host(fd, image, quirks, log).Run();
  return log;
}

// Raw mode stops the terminal from echoing or translating bytes, which would change the frames. An
// open failure is returned in log.failure with nothing served.
HostLog ServeTransfer(const std::string& path, const std::vector<uint8_t>& image, const HostQuirks& quirks) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    HostLog log;
    log.failure = "cannot open " + path + ": " + std::strerror(errno);
    return log;
  }
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  HostLog log = ServeTransferOn(fd, image, quirks);
  close(fd);
  return log;
}


// Stdin comes from /dev/null, stdout goes to a pipe read by ReadLine, and stderr goes to a
// temporary file read by Finish. If the spawn fails, pid_ is left unset.
BoxsimProcess::BoxsimProcess(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  char err_path[] = "/tmp/boxsim_test_err_XXXXXX";
  const int err_fd = mkstemp(err_path);
  err_path_ = err_path;
  const std::string program = NORQ_BUILD_DIR "/boxsim";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the pipe never reaches end of file and ReadLine waits
  // until the deadline.
  close(out[1]);
  if (err_fd >= 0) close(err_fd);
  out_fd_ = out[0];
}

// After Finish, pid_ is -1, so the child is killed here only when the test ended early.
BoxsimProcess::~BoxsimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

// Returns buffered complete lines first. It returns false when the deadline passes, leaving
// out_fd_ open, or at end of file, closing it; an unterminated last line is returned once.
bool BoxsimProcess::ReadLine(std::string& line, Clock::time_point deadline) {
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = poll(&p, 1, PollMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    char buf[4096];
    const ssize_t got = read(out_fd_, buf, sizeof buf);
    if (got <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      if (!pending_.empty()) {  // a last line without its newline
        line.swap(pending_);
        pending_.clear();
        return true;
      }
      return false;
    }
    pending_.append(buf, static_cast<size_t>(got));
  }
}

// Whether out_fd_ is still open tells a deadline stop from a normal end of output.
bool BoxsimProcess::Finish(Clock::time_point deadline) {
  std::string line;
  while (ReadLine(line, deadline)) out_lines.push_back(line);
  if (out_fd_ >= 0) {  // the deadline passed with the child still talking: it hangs
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  // A child ended by a signal reports 128 plus its number. For example, SIGKILL gives 137.
  int status = 0;
  // stdout has ended, so the child is exiting; this wait is short.
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  // Read only after the child was reaped, so stderr is complete.
  std::ifstream err(err_path_);
  std::stringstream text;
  text << err.rdbuf();
  stderr_text = text.str();
  return true;
}

}  // namespace boxsim_test
