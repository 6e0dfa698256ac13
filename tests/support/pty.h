// A real pseudo-terminal pair for tests: the code under test opens the slave path like a serial
// device; the test plays the other end on the master.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

class PtyPair {
 public:
  PtyPair() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
    const char* name = ptsname(m_master);
    if (name) m_slavePath = name;
    // Keep a slave open so the master never sees a hang-up between the code's opens, and set
    // it raw so the line discipline passes bytes unchanged.
    m_holder = open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (m_holder >= 0 && tcgetattr(m_holder, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(m_holder, TCSANOW, &tio);
    }
  }
  ~PtyPair() {
    if (m_holder >= 0) close(m_holder);
    if (m_master >= 0) close(m_master);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return m_master >= 0 && m_holder >= 0; }
  // The box's side goes away, as an unplugged adapter does: every slave sees a hang-up.
  void CloseMaster() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
  }
  const std::string& SlavePath() const { return m_slavePath; }
  int Master() const { return m_master; }
  // The slave the pair keeps open itself: the line's settings as the code under test sees them.
  int Holder() const { return m_holder; }

  void Write(const std::vector<unsigned char>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Reads until count bytes have come or timeout passes.
  std::vector<unsigned char> Read(size_t count, std::chrono::milliseconds timeout) const {
    std::vector<unsigned char> out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{m_master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      unsigned char buf[4096];
      ssize_t n = read(m_master, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int m_master = -1;
  int m_holder = -1;
  std::string m_slavePath;
};
