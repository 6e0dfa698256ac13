#include "session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "boot.h"
#include "options.h"
#include "wire.h"

namespace boxsim {
namespace {

std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

}  // namespace

Session::Session(Line& line, const std::vector<uint8_t>& image, const Options& options, std::vector<Step> steps)
    : line_(line), image_(image), options_(options), steps_(std::move(steps)), noise_(options.seed ^ 0x6E6F697365ULL) {}

void Session::Fail(const std::string& text) {
  out_.errors.push_back(text);
  if (!options_.quiet) std::fprintf(stderr, "boxsim: error: %s\n", text.c_str());
}

void Session::Note(const std::string& text) const {
  if (!options_.quiet) std::fprintf(stderr, "boxsim: %s\n", text.c_str());
}

Line::Got Session::Take(Nanos deadline, uint8_t& byte, size_t want) {
  const Line::Got got = line_.Fill(deadline, want);
  if (got == Line::Got::Data) {
    byte = *line_.Data();
    line_.Consume(1);
  }
  return got;
}

Outcome Session::Run() {
  if (skip_burst_ || AwaitBurst()) {
    line_.ReleaseSlave();
    last_word_ = Now();
    for (const Step& step : steps_)
      if (Perform(step) == Flow::End) break;
  }
  if (out_.finished < out_.started) out_.finished = out_.started;
  return out_;
}

bool Session::AwaitBurst() {
  Note("waiting for the wake-up burst on " + line_.Path());
  Nanos deadline = options_.start_timeout_ms ? Now() + Millis(options_.start_timeout_ms) : kForever;
  for (size_t i = 0; i < kWakeupBurst.size(); ++i) {
    uint8_t byte = 0;
    const Line::Got got = Take(deadline, byte, kWakeupBurst.size() - i);
    if (got == Line::Got::Timeout) {
      Fail(i == 0 ? "no wake-up burst within " + std::to_string(options_.start_timeout_ms) + " ms"
                  : "the wake-up burst stopped after " + std::to_string(i) + " of 10 bytes");
      return false;
    }
    if (got == Line::Got::Closed) {
      Fail("the line closed before the wake-up burst was complete (" + line_.CloseReason() + ")");
      return false;
    }
    if (byte != kWakeupBurst[i]) {
      Fail("byte " + std::to_string(i) + " of the wake-up burst is " + Hex(byte) + " instead of " +
           Hex(kWakeupBurst[i]));
      return false;
    }
    // Once the host has begun the burst, the rest must follow like any reply.
    if (i == 0) deadline = Now() + Millis(options_.reply_timeout_ms) + line_.WireTime(kWakeupBurst.size());
  }
  Note("wake-up burst received");
  return true;
}

std::vector<uint8_t> Session::Frame(const Step& step, uint8_t tag) {
  std::vector<uint8_t> frame;
  switch (step.send) {
    case Send::Hello:
      frame = BuildFrame(tag, kHello, nullptr, 0);
      break;
    case Send::Read: {
      const auto payload = ReadPayload(step.piece.offset, static_cast<uint16_t>(step.piece.length));
      // A 2-byte payload carries the length but no offset.
      frame = BuildFrame(tag, kRead, payload.data(), step.mangle == Mangle::ShortPayload ? 2 : payload.size());
      break;
    }
    case Send::Unknown:
      frame = BuildFrame(tag, kUnknown, nullptr, 0);
      break;
    case Send::Done:
      frame = BuildFrame(tag, kDone, nullptr, 0);
      break;
    case Send::Nothing:
      break;
  }
  switch (step.mangle) {
    case Mangle::BadSum:
      frame.back() = static_cast<uint8_t>(frame.back() + 1);
      break;
    case Mangle::BrokenSync:
      frame.insert(frame.begin(), {kSync[0], kSync[1]});
      break;
    case Mangle::CutShort:
      frame.resize(kSync.size() + kHeaderBytes + 3);
      break;
    case Mangle::None:
    case Mangle::ShortPayload:
      break;
  }
  if (step.noise) {
    // Never the first sync byte: a host hunting for the sync must pass over all of it.
    std::vector<uint8_t> garbage(1 + noise_.Below(16));
    for (uint8_t& b : garbage) {
      const auto v = static_cast<uint8_t>(noise_.Below(255));
      b = v >= kSync[0] ? static_cast<uint8_t>(v + 1) : v;
    }
    frame.insert(frame.begin(), garbage.begin(), garbage.end());
  }
  return frame;
}

Session::Flow Session::Perform(const Step& step) {
  std::string what = "the box's silence";
  if (step.send != Send::Nothing) {
    const uint8_t tag = next_tag_++;
    what = Describe(step, tag);
    const std::vector<uint8_t> frame = Frame(step, tag);
    const Nanos begin = Now();
    if (out_.started == 0) out_.started = begin;
    const Line::Got got = line_.Write(frame.data(), frame.size(),
                                      begin + Millis(options_.reply_timeout_ms) + line_.WireTime(frame.size()));
    if (got == Line::Got::Closed) {
      Fail("the line closed before the " + what + " was sent (" + line_.CloseReason() + ")");
      return Flow::End;
    }
    if (got == Line::Got::Timeout) {
      Fail("the " + what + " could not be sent within " + std::to_string(options_.reply_timeout_ms) +
           " ms: the host is not reading");
      return Flow::End;
    }
    last_word_ = out_.finished = Now();
    if (step.send == Send::Read) ++out_.requests;
    if (step.send == Send::Done) {
      Note("DONE sent after " + std::to_string(out_.bytes_served) + " payload bytes");
      if (options_.boot.enabled && Boot() == Flow::End) return Flow::End;
    }
    if (step.expect == Expect::Reply) {
      if (!CheckReply(step, what, tag, last_word_)) return Flow::End;
      out_.finished = Now();
      return Flow::Next;
    }
  }
  if (step.send == Send::Done && options_.boot.enabled) {
    // A host that checks the boot listens for as long as its boot timeout (60 s unless told):
    // closing the line before would look to it like an unplugged adapter.
    Step listened = step;
    listened.wait_ms += kBootListenMs;
    return AwaitQuiet(listened, what);
  }
  if (step.expect == Expect::Resume) return AwaitResume(step);
  return step.expect == Expect::Nothing ? Flow::Next : AwaitQuiet(step, what);
}

Session::Flow Session::AwaitResume(const Step& step) {
  const Nanos until = Now() + Millis(step.wait_ms);
  Note("pausing until " + options_.pause_file + " is there");
  for (;;) {
    // Removed before the next request goes: whoever ends the next pause sees that request first.
    if (std::remove(options_.pause_file.c_str()) == 0) {
      Note("the pause is over");
      return Flow::Next;
    }
    const Nanos now = Now();
    if (now >= until) {
      Fail("the pause file " + options_.pause_file + " did not come within " + std::to_string(step.wait_ms) + " ms");
      return Flow::End;
    }
    // Looked for every 20 ms, while the line is watched: the host must stay quiet and keep it.
    const Line::Got got = line_.Fill(std::min(until, now + Millis(20)));
    if (got == Line::Got::Data) {
      Fail("the host sent " + Hex(*line_.Data()) + " while the box paused");
      return Flow::End;
    }
    if (got == Line::Got::Closed) {
      Fail("the line closed while the box paused (" + line_.CloseReason() + ")");
      return Flow::End;
    }
  }
}

bool Session::CheckReply(const Step& step, const std::string& what, uint8_t tag, Nanos sent_at) {
  const bool hello = step.send == Send::Hello;
  const uint8_t want_cmd = hello ? kHelloReply : kReadReply;
  const uint32_t want_len = hello ? 0 : step.piece.length;
  const size_t total = kFrameOverhead + want_len;
  const Nanos deadline = Now() + Millis(options_.reply_timeout_ms) + line_.WireTime(total);
  size_t received = 0;

  auto missing = [&](Line::Got got) {
    if (got == Line::Got::Closed)
      Fail("the line closed while waiting for the reply to the " + what + " (" + line_.CloseReason() + ", " +
           std::to_string(received) + " of " + std::to_string(total) + " bytes had come)");
    else if (received == 0)
      Fail("no reply to the " + what + " within " + std::to_string(options_.reply_timeout_ms) + " ms");
    else
      Fail("the reply to the " + what + " stopped after " + std::to_string(received) + " of " +
           std::to_string(total) + " bytes");
    return false;
  };

  uint8_t byte = 0;
  // The reply is asked of the line in the pieces the box can tell: sync and header, whose length
  // says what follows, then payload and sum.
  for (size_t i = 0; i < kSync.size(); ++i) {
    const Line::Got got = Take(deadline, byte, kSync.size() + kHeaderBytes - i);
    if (got != Line::Got::Data) return missing(got);
    if (received++ == 0) out_.turnarounds.push_back(Now() - sent_at);
    if (byte != kSync[i]) {
      Fail("the reply to the " + what + " has " + Hex(byte) + " where sync byte " + std::to_string(i) + " (" +
           Hex(kSync[i]) + ") belongs");
      return false;
    }
  }
  uint8_t header[kHeaderBytes];
  for (uint8_t& b : header) {
    const Line::Got got = Take(deadline, b, kSync.size() + kHeaderBytes - received);
    if (got != Line::Got::Data) return missing(got);
    ++received;
  }
  if (header[0] != tag) {
    Fail("the reply to the " + what + " carries the wrong tag " + Hex(header[0]));
    return false;
  }
  if (header[1] != want_cmd) {
    Fail("the reply to the " + what + " has command " + std::to_string(header[1]) + " instead of " +
         std::to_string(want_cmd));
    return false;
  }
  const uint32_t len = static_cast<uint32_t>(header[2]) << 8 | header[3];
  if (len != want_len) {
    Fail("the reply to the " + what + " announces " + std::to_string(len) + " payload bytes instead of " +
         std::to_string(want_len));
    return false;
  }

  // The payload is compared in whatever runs the line hands over, straight against the image.
  uint8_t sum = FrameSum(header, kHeaderBytes);
  const uint8_t* expected = image_.data() + step.piece.offset;
  uint32_t left = want_len;
  uint64_t wrong = 0;
  uint64_t first_wrong = 0;
  uint8_t first_got = 0;
  while (left > 0) {
    const Line::Got got = line_.Fill(deadline, left + 1);  // the sum follows
    if (got != Line::Got::Data) return missing(got);
    const size_t n = std::min<size_t>(line_.Ready(), left);
    const uint8_t* data = line_.Data();
    sum = FrameSum(data, n, sum);
    if (std::memcmp(data, expected, n) != 0) {
      for (size_t i = 0; i < n; ++i) {
        if (data[i] == expected[i]) continue;
        if (wrong++ == 0) {
          first_wrong = static_cast<uint64_t>(expected + i - image_.data());
          first_got = data[i];
        }
      }
    }
    line_.Consume(n);
    expected += n;
    left -= static_cast<uint32_t>(n);
    received += n;
  }
  uint8_t their_sum = 0;
  const Line::Got got = Take(deadline, their_sum);
  if (wrong > 0) {
    Fail("the reply to the " + what + " has " + std::to_string(wrong) + " wrong payload byte" +
         (wrong == 1 ? "" : "s") + ", the first at file offset " + std::to_string(first_wrong) + ": " +
         Hex(first_got) + " instead of " + Hex(image_[first_wrong]));
    return false;
  }
  if (got != Line::Got::Data) return missing(got);
  if (their_sum != sum) {
    Fail("the reply to the " + what + " has the sum " + Hex(their_sum) + " instead of " + Hex(sum));
    return false;
  }
  if (!hello) {
    ++out_.replies;
    out_.bytes_served += want_len;
    ReportProgress();
  }
  return true;
}

Session::Flow Session::AwaitQuiet(const Step& step, const std::string& what) {
  const Line::Got got = line_.Fill(Now() + Millis(step.wait_ms));
  if (got == Line::Got::Data && another_run_ && step.send == Send::Done && *line_.Data() == kWakeupBurst[0]) {
    // Left on the line for the next run's wait for the burst.
    out_.host_closed = true;
    out_.host_close_after = Now() - last_word_;
    Note("the host is already waking the next box");
    return Flow::End;
  }
  if (got == Line::Got::Data && step.send == Send::Done && *line_.Data() == kWakeupBurst[0]) {
    // The last run: a host ready for its next box as soon as the DONE is in wakes that box at
    // once, on this same line. The burst is no answer to the DONE; anything else is.
    const Nanos until = Now() + Millis(options_.reply_timeout_ms) + line_.WireTime(kWakeupBurst.size());
    const Nanos came = Now() - last_word_;
    size_t matched = 0;
    uint8_t byte = 0;
    Line::Got next = Line::Got::Data;
    while (matched < kWakeupBurst.size() &&
           (next = Take(until, byte, kWakeupBurst.size() - matched)) == Line::Got::Data &&
           byte == kWakeupBurst[matched])
      ++matched;
    // A burst cut short by the host closing the line is the host's going all the same.
    if (matched == kWakeupBurst.size() || next == Line::Got::Closed) {
      out_.host_closed = true;
      out_.host_close_after = came;
      Note("the host is already waking the next box");
      return Flow::End;
    }
    Fail("the host answered the " + what + ", which it must not (" +
         (next == Line::Got::Data ? "byte " + Hex(byte) + " where the wake-up burst's byte " + std::to_string(matched)
                                  : std::string("a wake-up burst cut off after ") + std::to_string(matched)) +
         " belongs)");
    return Flow::End;
  }
  if (got == Line::Got::Data && another_run_ && step.expect == Expect::HostGivesUp &&
      *line_.Data() == kWakeupBurst[0]) {
    // A host that gave up closes the line and may open it again for the next box at once, before
    // the close could be seen here: its burst is that giving up. It stays for the next run.
    out_.host_closed = true;
    out_.host_close_after = Now() - last_word_;
    Note("the host gave up and is already waking the next box");
    return Flow::End;
  }
  if (got == Line::Got::Data) {
    const std::string first = Hex(*line_.Data());
    if (step.expect == Expect::HostGivesUp)
      Fail("the host sent " + first + " while the box was silent");
    else
      Fail("the host answered the " + what + ", which it must not (first byte " + first + ")");
    return Flow::End;
  }
  if (got == Line::Got::Closed) {
    if (step.expect == Expect::Silence) {
      Fail("the line closed after the " + what + " (" + line_.CloseReason() + ")");
      return Flow::End;
    }
    out_.host_closed = true;
    out_.host_close_after = Now() - last_word_;
    Note("the host closed the line");
    return Flow::End;
  }
  if (step.expect != Expect::Silence)
    Note("the host kept the line open for " + std::to_string(step.wait_ms) + " ms after the " + what);
  return step.expect == Expect::Silence ? Flow::Next : Flow::End;
}

Session::Flow Session::HostDuring(Line::Got got, const std::string& what) {
  if (got == Line::Got::Timeout) return Flow::Next;
  if (got == Line::Got::Data && !(another_run_ && *line_.Data() == kWakeupBurst[0])) {
    Fail("the host sent " + Hex(*line_.Data()) + " during " + what);
    return Flow::End;
  }
  // A host that has closed the line, or is already waking the next box, has stopped listening:
  // the box's words go nowhere, as a real one's do. The burst stays for the next run.
  out_.host_closed = true;
  out_.host_close_after = Now() - last_word_;
  Note(got == Line::Got::Data ? "the host is already waking the next box" : "the host closed the line");
  return Flow::End;
}

Session::Flow Session::Boot() {
  const std::string& fault = options_.boot.fault;
  if (fault == "late") {
    Note("the new firmware is quiet for " + std::to_string(options_.boot.delay_ms) + " ms");
    if (HostDuring(line_.Fill(Now() + Millis(options_.boot.delay_ms)), "the box's start") == Flow::End)
      return Flow::End;
  }
  const std::string bytes = BootBytes(options_.boot.log, fault, options_.seed);
  Note("boot (" + fault + "): " + std::to_string(bytes.size()) + " bytes");
  // Line by line, so that a host that stops listening is seen between them.
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    end = end == std::string::npos ? bytes.size() : end + 1;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t count = end - at;
    const Line::Got got =
        line_.Write(data, count, Now() + Millis(options_.reply_timeout_ms) + line_.WireTime(count));
    if (got != Line::Got::Data) return HostDuring(got == Line::Got::Timeout ? Line::Got::Closed : got, "the boot");
    out_.boot_bytes += count;
    last_word_ = Now();
    at = end;
  }
  return Flow::Next;
}

void Session::ReportProgress() {
  if (image_.empty()) return;
  const int tenths = static_cast<int>(out_.bytes_served * 10 / image_.size());
  if (tenths <= progress_tenths_) return;
  progress_tenths_ = tenths;
  Note(std::to_string(std::min(tenths, 10) * 10) + "% (" + std::to_string(out_.bytes_served) + " of " +
       std::to_string(image_.size()) + " bytes)");
}

}  // namespace boxsim
