// POSIX serial back-end: termios raw 8N1, an exclusive open, a watcher that blocks in poll()
// and a wake-up descriptor so that closing the port ends every wait at once.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/holders.h"
#include "platform/posix/low_latency.h"
#include "platform/serial.h"
#include "platform/sync.h"

namespace platform {
namespace {

speed_t SpeedFor(DWORD baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
  }
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, int wakeRead, int wakeWrite, int nudge, std::unique_ptr<LowLatency> latency)
      : m_fd(fd), m_wakeRead(wakeRead), m_wakeWrite(wakeWrite), m_nudge(nudge), m_latency(std::move(latency)) {}
  ~PosixSerialPort() override {
    m_latency.reset();  // puts the driver's latency back while the port is still open
    // The line is left as it was found: another program (a terminal on the box's console) may
    // rely on the settings it had.
    if (m_haveSaved) tcsetattr(m_fd, TCSANOW, &m_saved);
    // The exclusive flag belongs to the terminal, not to this descriptor: left set, it would
    // lock out the next program that opens the port.
    ioctl(m_fd, TIOCNXCL);
    close(m_fd);
    close(m_wakeRead);
    close(m_wakeWrite);
    close(m_nudge);
  }

  void Prepare() override { Purge(); }

  // Reads are non-blocking already (O_NONBLOCK); a write waits until the kernel took every byte,
  // like a Windows write without a time-out, but Interrupt ends that wait.
  void SetTimeouts(DWORD) override {}

  bool SetLine(DWORD baud) override {
    termios tio{};
    if (tcgetattr(m_fd, &tio) != 0) return false;
    if (!m_haveSaved) {
      m_saved = tio;
      m_haveSaved = true;
    }
    speed_t speed = SpeedFor(baud);
    if (speed == 0) return false;
    // Raw bytes: no echo, no line editing, no translation of CR/LF, no XON/XOFF eating 0x11/0x13.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // 8 data bits, no parity, one stop bit; hardware flow control stays as the device reports it.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // Reads never block (O_NONBLOCK); with a minimum of one byte a read that finds nothing says
    // so (EAGAIN) instead of returning 0 as at a hang-up, so no question need come before it.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
    return tcsetattr(m_fd, TCSANOW, &tio) == 0;
  }

  bool ArmWatch() override { return true; }

  bool WaitInput() override {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      if (fds[0].revents & POLLIN) return true;
      // A hung-up or failed line (adapter unplugged, pty peer gone) reports POLLHUP/POLLERR for
      // ever: it is gone, and waiting on it again would only spin.
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        m_gone.store(true, std::memory_order_release);
        return true;
      }
    }
  }

  bool CanWaitFor() const override { return true; }

  bool WaitInputFor(DWORD timeoutMs) override {
    pollfd fds[3] = {{m_fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}, {m_nudge, POLLIN, 0}};
    const int timeout = timeoutMs > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    // An interrupted or spurious return is a short wait: the caller looks at its deadline again.
    if (poll(fds, 3, timeout) <= 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[2].revents & POLLIN) {
      uint64_t count;
      ssize_t ignored = read(m_nudge, &count, sizeof count);
      (void)ignored;
    }
    if (fds[0].revents & POLLIN) return true;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      m_gone.store(true, std::memory_order_release);
      return true;
    }
    return false;
  }

  bool PollHandles(int* input, int* nudge) const override {
    *input = m_fd;
    *nudge = m_nudge;
    return true;
  }

  void TakeNudges() override {
    uint64_t count;
    ssize_t ignored = read(m_nudge, &count, sizeof count);
    (void)ignored;
  }

  int WriteSome(const BYTE* data, DWORD count) override {
    for (;;) {
      if (m_interrupted.load(std::memory_order_acquire)) return -1;
      const ssize_t put = write(m_fd, data, count);
      if (put >= 0) return static_cast<int>(put);
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

  void Nudge() override {
    const uint64_t one = 1;
    ssize_t ignored = write(m_nudge, &one, sizeof one);
    (void)ignored;
  }

  void Interrupt() override {
    m_interrupted.store(true, std::memory_order_release);
    const char b = 1;
    // The pipe stays readable from now on: every later wait returns at once.
    ssize_t ignored = write(m_wakeWrite, &b, 1);
    (void)ignored;
  }

  void Purge() override { tcflush(m_fd, TCIOFLUSH); }

  DWORD Read(BYTE* buffer, DWORD max) override {
    // The watcher reads until a read finds nothing. A read that took fewer bytes than it could
    // has emptied the driver's queue already: the look after it would only cost two calls per
    // frame, and whatever comes meanwhile wakes the wait that follows at once.
    if (m_drained) {
      m_drained = false;
      return 0;
    }
    for (;;) {
      ssize_t n = read(m_fd, buffer, max);
      if (n > 0) {
        m_drained = static_cast<DWORD>(n) < max;
        return static_cast<DWORD>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing there is EAGAIN (the descriptor is non-blocking, the minimum one byte). An end of
      // file or EIO is a hang-up.
      if (n == 0 || errno == EIO || errno == ENXIO || errno == ENODEV) m_gone.store(true, std::memory_order_release);
      return 0;
    }
  }

  bool Gone() const override { return m_gone.load(std::memory_order_acquire); }

  int Write(const BYTE* data, DWORD count) override { return WriteParts(&data, &count, 1); }

  int WriteParts(const BYTE* const* parts, const DWORD* counts, int n) override {
    iovec io[kMostParts];
    if (n > kMostParts) return SerialPort::WriteParts(parts, counts, n);
    DWORD total = 0;
    for (int i = 0; i < n; ++i) {
      io[i].iov_base = const_cast<BYTE*>(parts[i]);
      io[i].iov_len = counts[i];
      total += counts[i];
    }
    iovec* next = io;
    int left = n;
    DWORD done = 0;
    while (done < total) {
      if (m_interrupted.load(std::memory_order_acquire)) return done == 0 ? 0 : -1;
      ssize_t put = writev(m_fd, next, left);
      if (put > 0) {
        done += static_cast<DWORD>(put);
        // Past the parts the driver took whole, into the one it took a part of.
        size_t took = static_cast<size_t>(put);
        while (left > 0 && took >= next->iov_len) {
          took -= next->iov_len;
          ++next;
          --left;
        }
        if (left > 0) {
          next->iov_base = static_cast<BYTE*>(next->iov_base) + took;
          next->iov_len -= took;
        }
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_wakeRead, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) return done == 0 ? 0 : -1;
        if (fds[1].revents & POLLIN) return done == 0 ? 0 : -1;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return done == 0 ? 0 : -1;
        continue;
      }
      return done == 0 ? 0 : -1;
    }
    return static_cast<int>(total);
  }

 private:
  static constexpr int kMostParts = 4;  // a frame has three: sync, body, sum

  int m_fd;
  int m_wakeRead;
  int m_wakeWrite;
  int m_nudge;  // an eventfd: a reader's wait ends once for each batch of nudges
  std::atomic<bool> m_interrupted{false};
  std::atomic<bool> m_gone{false};
  bool m_drained = false;  // the last read emptied the queue; only the reading thread uses it
  termios m_saved{};  // the line's settings before SetLine changed them
  bool m_haveSaved = false;
  std::unique_ptr<LowLatency> m_latency;
};

// The controlling terminal (the kernel tells its session only to a process it belongs to), or
// the terminal our standard input, output or error is.
bool IsOwnTerminal(int fd) {
  if (tcgetsid(fd) != -1) return true;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  for (int own : {0, 1, 2}) {
    struct stat other {};
    if (isatty(own) && fstat(own, &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == st.st_rdev) return true;
  }
  return false;
}

// By the device's numbers: the virtual terminals (4:0 to 4:63; from 4:64 on are the serial lines
// ttyS), /dev/tty, /dev/console, /dev/ptmx and the rest of major 5, the old BSD pseudo-terminal
// masters (2) and the Unix 98 masters (128 to 135).
// (/dev/tty itself, 5:0, is the terminal of whoever opens it: OwnTerminal says so better.)
bool IsMachineTerminalDevice(dev_t device) {
  const unsigned major = ::major(device), minor = ::minor(device);
  return (major == 4 && minor < 64) || (major == 5 && minor != 0) || major == 2 || (major >= 128 && major <= 135);
}

class PosixSerialSystem final : public SerialSystem {
 public:
  std::unique_ptr<SerialPort> Open(const std::string& devicePath, OpenError* error) override {
    OpenError dummy;
    if (!error) error = &dummy;
    *error = OpenError::None;
    // Asked before opening: opening /dev/ptmx makes a terminal, and a console's driver may act on
    // the open itself.
    if (IsMachineTerminal(devicePath)) {
      *error = OpenError::MachineTerminal;
      return nullptr;
    }
    int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = errno == ENOENT || errno == ENXIO || errno == ENODEV ? OpenError::NotFound
               : errno == EACCES || errno == EPERM                 ? OpenError::Denied
               : errno == EBUSY                                     ? OpenError::Busy
                                                                    : OpenError::Other;
      return nullptr;
    }
    // Exclusive like a Windows COM port: TIOCEXCL keeps out other opens (but not root's), the
    // lock keeps out every other program that asks for it, root included.
    if (!isatty(fd)) {
      close(fd);
      *error = OpenError::NotSerial;
      return nullptr;
    }
    // Our own terminal (/dev/tty, or the pts it is): set raw, it would take the operator's keys
    // (Ctrl-C among them) as the box's bytes and show the wake-up burst on the screen.
    if (IsOwnTerminal(fd)) {
      close(fd);
      *error = OpenError::OwnTerminal;
      return nullptr;
    }
    // Again on what was opened: the name may have been made to point elsewhere meanwhile.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || IsMachineTerminalDevice(opened.st_rdev)) {
      close(fd);
      *error = OpenError::MachineTerminal;
      return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      *error = OpenError::Busy;
      return nullptr;
    }
    // Without a lock another program may still have it open and read the box's frames.
    if (!OtherHoldersOf(devicePath).empty()) {
      close(fd);
      *error = OpenError::Busy;
      return nullptr;
    }
    ioctl(fd, TIOCEXCL);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(fd);
      *error = OpenError::NoResources;
      return nullptr;
    }
    const int nudge = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (nudge < 0) {
      close(pipefd[0]);
      close(pipefd[1]);
      close(fd);
      *error = OpenError::NoResources;
      return nullptr;
    }
    auto latency = std::make_unique<LowLatency>(PortLatencyDriver(), fd, devicePath);
    if (const std::string hint = latency->Apply(); !hint.empty()) ReportLatencyHint(hint);
    return std::make_unique<PosixSerialPort>(fd, pipefd[0], pipefd[1], nudge, std::move(latency));
  }
};

}  // namespace

SerialSystem& RealSerialSystem() {
  static PosixSerialSystem system;
  return system;
}

uint64_t PseudoTerminalBirth(const std::string& devicePath) {
  struct stat st {};
  if (stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  // Unix98 slaves (majors 136 to 143) get a fresh node, stamped when it is made; reading,
  // writing and line settings leave the stamp alone.
  const unsigned major = ::major(st.st_rdev);
  if (major < 136 || major > 143) return 0;
  const uint64_t stamp = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec);
  return stamp | 1;  // never 0, which means "not a pseudo-terminal"
}

bool IsMachineTerminal(const std::string& devicePath) {
  struct stat st {};
  if (stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (IsMachineTerminalDevice(st.st_rdev)) return true;
  // A container's /dev/console is a pseudo-terminal of the host's, bound there: known by name.
  char* real = realpath(devicePath.c_str(), nullptr);
  const bool console = real && std::string(real) == "/dev/console";
  std::free(real);
  return console;
}

void AlertBox(const std::string& text) { std::fprintf(stderr, "norq: %s\n", text.c_str()); }

}  // namespace platform
