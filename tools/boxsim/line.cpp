#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace boxsim {
namespace {

constexpr size_t kStageBytes = 64 * 1024;
constexpr uint64_t kNanosPerByteBaud = 10'000'000'000ULL;  // 10 bits a byte, in ns * baud

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

void MakeRaw(termios& t) {
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

bool SpeedOf(uint32_t baud, speed_t& speed) {
  static const struct {
    uint32_t baud;
    speed_t speed;
  } kSpeeds[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                 {150, B150},       {200, B200},       {300, B300},       {600, B600},
                 {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                 {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                 {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                 {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  for (const auto& s : kSpeeds)
    if (s.baud == baud) {
      speed = s.speed;
      return true;
    }
  return false;
}

timespec Span(Nanos ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Line::Line() : stage_(new uint8_t[kStageBytes]) {}

Line::~Line() {
  if (slave_fd_ >= 0) close(slave_fd_);
  if (fd_ >= 0) close(fd_);
}

std::string Line::OpenPty() {
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return SysError("cannot open a pseudo-terminal");
  if (grantpt(fd_) != 0 || unlockpt(fd_) != 0) return SysError("cannot unlock the pseudo-terminal");
  char name[256];
  if (ptsname_r(fd_, name, sizeof name) != 0) return SysError("cannot name the pseudo-terminal");
  path_ = name;
  // Holding the slave open keeps the master from reporting a hang-up before the host opens it,
  // and lets the raw settings be made before the host (a Wine program, say) looks at them.
  slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd_ < 0) return SysError("cannot open " + path_);
  termios t{};
  if (tcgetattr(slave_fd_, &t) != 0) return SysError("cannot read the settings of " + path_);
  MakeRaw(t);
  cfsetspeed(&t, B115200);
  if (tcsetattr(slave_fd_, TCSANOW, &t) != 0) return SysError("cannot make " + path_ + " raw");
  if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0)
    return SysError("cannot make the pseudo-terminal non-blocking");
  return {};
}

std::string Line::OpenDevice(const std::string& path, uint32_t baud) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return SysError("cannot open " + path);
  termios t{};
  if (!isatty(fd_) || tcgetattr(fd_, &t) != 0) return path + " is not a serial device";
  MakeRaw(t);
  if (baud != 0) {
    speed_t speed{};
    if (!SpeedOf(baud, speed)) return "a serial device cannot run at " + std::to_string(baud) + " baud";
    cfsetspeed(&t, speed);
  }
  if (tcsetattr(fd_, TCSANOW, &t) != 0) return SysError("cannot set up " + path);
  tcflush(fd_, TCIOFLUSH);
  return {};
}

void Line::ReleaseSlave() {
  if (slave_fd_ >= 0) close(slave_fd_);
  slave_fd_ = -1;
}

std::string Line::Rearm() {
  if (slave_fd_ < 0 && !path_.empty() && fd_ >= 0) {
    int master_is_pty = 0;
    // Only a pseudo-terminal of our own has a slave to hold; a device has none.
    if (ioctl(fd_, TIOCGPTN, &master_is_pty) == 0) {
      slave_fd_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slave_fd_ < 0) return SysError("cannot open " + path_ + " again");
    }
  }
  closed_ = false;
  hung_up_ = false;
  close_reason_.clear();
  if (in_burst_) EndBurst();
  return {};
}

Nanos Line::WireTime(uint64_t count) const {
  if (baud_ == 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(count) * kNanosPerByteBaud;
  return static_cast<Nanos>((scaled + baud_ - 1) / baud_);  // rounded up: a wake-up never comes early
}

uint64_t Line::BytesWithin(Nanos span) const {
  if (span <= 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(span) * baud_ / kNanosPerByteBaud);
}

void Line::MarkClosed(const std::string& reason) {
  if (!closed_) close_reason_ = reason;
  closed_ = true;
}

void Line::EndBurst() {
  rx_free_ = burst_start_ + WireTime(burst_count_);
  in_burst_ = false;
}

void Line::Consume(size_t n) {
  head_ += n;
  if (head_ < size_) return;
  head_ = size_ = 0;
  // The moment the stage runs dry is the moment to see whether the host has paused: if nothing
  // waits in the kernel now, the burst is over, and whatever the host writes next starts a new
  // one (first byte one byte-time after it was written), not an early continuation of this one.
  if (in_burst_) {
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0) EndBurst();
  }
}

size_t Line::ReadSome(size_t most) {
  for (;;) {
    const ssize_t got = read(fd_, stage_.get(), std::min(most, kStageBytes));
    if (got > 0) {
      head_ = 0;
      size_ = static_cast<size_t>(got);
      bytes_in_ += static_cast<uint64_t>(got);
      return size_;
    }
    if (got < 0 && errno == EINTR) continue;
    // A hang-up with nothing left to read ends the line; without this a poll that keeps
    // reporting the hang-up would have the caller spin.
    if (got == 0 || errno == EIO || (errno == EAGAIN && hung_up_))
      MarkClosed("the host closed the line");
    else if (errno != EAGAIN)
      MarkClosed(SysError("reading the line failed"));
    return 0;
  }
}

bool Line::WaitReadable(Nanos deadline) {
  for (;;) {
    const Nanos now = Now();
    if (deadline != kForever && now >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    const timespec span = Span(deadline - now);
    const int r = ppoll(&p, 1, deadline == kForever ? nullptr : &span, nullptr);
    if (r > 0) {
      if (p.revents & (POLLHUP | POLLERR)) hung_up_ = true;
      if (p.revents & POLLNVAL) MarkClosed("the line's descriptor became invalid");
      return true;
    }
    if (r < 0 && errno != EINTR) {
      MarkClosed(SysError("waiting on the line failed"));
      return true;
    }
  }
}

Line::Got Line::Fill(Nanos deadline, size_t want) {
  return baud_ ? FillPaced(deadline, want) : FillUnpaced(deadline);
}

Line::Got Line::FillUnpaced(Nanos deadline) {
  for (;;) {
    if (head_ < size_) return Got::Data;
    if (closed_) return Got::Closed;
    if (ReadSome(kStageBytes) > 0) return Got::Data;
    if (closed_) return Got::Closed;
    if (!WaitReadable(deadline)) return Got::Timeout;
    // Readable (or hung up): the next read tells which.
    if (ReadSome(kStageBytes) > 0) return Got::Data;
    if (closed_) return Got::Closed;
  }
}

Line::Got Line::FillPaced(Nanos deadline, size_t want) {
  // How far the budget may run ahead of the bytes the host was seen to have written, after the
  // reader fell behind (busy, descheduled): about 5 ms of line time. Beyond that the host's bytes
  // may not have been there, and handing them over at once would beat the line.
  const uint64_t depth = BytesWithin(Millis(5)) + 1;
  // After the first byte of a burst (handed over the moment it arrives, as turnaround is timed
  // by it) the reader sleeps once for as many of the bytes its caller wants as the host has
  // written, and for at least a run of about a millisecond: a frame's payload costs one wake-up,
  // not one per millisecond of it, and a slow line no wake-up per byte.
  const uint64_t run = std::max<uint64_t>({1, baud_ / 10'000, want});
  for (;;) {
    if (head_ < size_) return Got::Data;
    if (closed_) return Got::Closed;
    const Nanos now = Now();
    if (in_burst_) {
      const uint64_t due = BytesWithin(now - burst_start_);
      uint64_t credit = due > burst_count_ ? due - burst_count_ : 0;
      const uint64_t known = burst_known_ > burst_count_ ? burst_known_ - burst_count_ : 0;
      if (credit > known + depth) {
        burst_start_ = now - WireTime(burst_count_ + known + depth);
        credit = known + depth;
      }
      if (credit > 0) {
        const size_t got = ReadSome(credit);
        burst_count_ += got;
        if (got > 0) return Got::Data;
        if (closed_) return Got::Closed;
        EndBurst();  // the host has paused
        continue;
      }
      if (deadline != kForever && now >= deadline) return Got::Timeout;
      // Wake for what the caller wants only as far as it is waiting: the end of a frame must not
      // be held back for bytes the host has not written.
      int waiting = 0;
      if (ioctl(fd_, FIONREAD, &waiting) != 0) waiting = 1;
      if (waiting == 0 && burst_count_ > 0) {
        EndBurst();
        continue;
      }
      const uint64_t take = burst_count_ == 0 ? 1 : std::min<uint64_t>(run, static_cast<uint64_t>(waiting));
      burst_known_ = burst_count_ + (waiting > 0 ? take : 0);
      const Nanos next = burst_start_ + WireTime(burst_count_ + take);
      SleepUntil(deadline == kForever ? next : std::min(next, deadline));
      continue;
    }
    if (!WaitReadable(deadline)) return Got::Timeout;
    // The host has written: its first byte starts crossing now, or when the line is free.
    in_burst_ = true;
    burst_start_ = std::max(rx_free_, Now());
    burst_count_ = 0;
    burst_known_ = 0;
  }
}

Line::Got Line::WriteNow(const uint8_t* bytes, size_t count, Nanos deadline) {
  size_t done = 0;
  while (done < count) {
    const ssize_t put = write(fd_, bytes + done, count - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
      bytes_out_ += static_cast<uint64_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN) {
      MarkClosed(errno == EIO ? std::string("the host closed the line") : SysError("writing the line failed"));
      return Got::Closed;
    }
    const Nanos now = Now();
    if (deadline != kForever && now >= deadline) return Got::Timeout;
    pollfd p{fd_, POLLOUT, 0};
    const timespec span = Span(deadline - now);
    const int r = ppoll(&p, 1, deadline == kForever ? nullptr : &span, nullptr);
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) {
      MarkClosed("the host closed the line");
      return Got::Closed;
    }
  }
  return Got::Data;
}

void Line::SetAdapterLatency(Nanos latency) {
  adapter_latency_ = latency;
  adapter_last_packet_ = Now();
}

// The common adapters pass what the box sends in packets of 62 bytes. A full packet goes to the
// host at once; a partial one waits until the latency timer expires. The timer restarts with
// every packet sent and, when there is nothing to send, keeps expiring (an idle adapter sends
// empty status packets), so a small frame waits up to one latency, half of one on average.
Line::Got Line::WriteThroughAdapter(const uint8_t* bytes, size_t count, Nanos deadline) {
  constexpr size_t kPacket = 62;
  const Nanos start = baud_ == 0 ? Now() : std::max(tx_free_, Now());
  size_t sent = 0;
  while (sent < count) {
    const size_t packet = std::min(kPacket, count - sent);
    // The packet's last byte reaches the adapter when it has crossed the line from the box.
    const Nanos arrived = start + WireTime(sent + packet);
    Nanos release = arrived;
    if (packet < kPacket) {
      const Nanos since = arrived - adapter_last_packet_;
      const Nanos periods = std::max<Nanos>(1, (since + adapter_latency_ - 1) / adapter_latency_);
      release = adapter_last_packet_ + periods * adapter_latency_;
    }
    if (deadline != kForever && release > deadline) {
      SleepUntil(deadline);
      return Got::Timeout;
    }
    SleepUntil(release);
    const Got got = WriteNow(bytes + sent, packet, deadline);
    if (got != Got::Data) return got;
    adapter_last_packet_ = release;
    adapter_held_ += release - arrived;
    sent += packet;
  }
  tx_free_ = start + WireTime(count);
  return Got::Data;
}

Line::Got Line::Write(const uint8_t* bytes, size_t count, Nanos deadline) {
  if (adapter_latency_ > 0) return WriteThroughAdapter(bytes, count, deadline);
  if (baud_ == 0) return WriteNow(bytes, count, deadline);
  // Bytes go out on a running budget from the start of this write: after time t, WireTime
  // says how many may have left; the wake-ups come about once a millisecond, so no drift builds up.
  const Nanos start = std::max(tx_free_, Now());
  const size_t batch = std::max<size_t>(1, baud_ / 10'000);
  size_t done = 0;
  while (done < count) {
    const Nanos now = Now();
    const size_t due = static_cast<size_t>(std::min<uint64_t>(count, BytesWithin(now - start)));
    if (due > done) {
      const Got got = WriteNow(bytes + done, due - done, deadline);
      if (got != Got::Data) return got;
      done = due;
      continue;
    }
    if (deadline != kForever && now >= deadline) return Got::Timeout;
    const Nanos next = start + WireTime(std::min(count, done + batch));
    SleepUntil(deadline == kForever ? next : std::min(next, deadline));
  }
  tx_free_ = start + WireTime(count);
  return Got::Data;
}

}  // namespace boxsim
