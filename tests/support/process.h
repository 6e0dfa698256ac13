// A child process for end-to-end tests: started with arguments, its stdout and stderr
// collected, its first lines readable while it runs, and its end awaited with a deadline.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

// Peak resident memory (VmHWM) of a running process, in KiB; 0 when it cannot be read. Its
// rusage figure would carry the size of the parent that started it.
inline long PeakKiB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

class ChildProcess {
 public:
  // env: extra NAME=value entries that replace the inherited ones of the same name.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& x : env) replaced = replaced || x.rfind(name + "=", 0) == 0;
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  ~ChildProcess() {
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGKILL);
      int status;
      waitpid(m_pid, &status, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  void Signal(int sig) const {
    if (m_pid > 0 && !m_exited) kill(m_pid, sig);
  }
  // The same from a process of its own, as a second person or tool would send it: norq takes the
  // same signal from the same sender at the same instant as one (a supervisor signalling the
  // process, then its group).
  void SignalFromAnother(int sig) const {
    if (m_pid <= 0 || m_exited) return;
    ChildProcess sender({"/bin/sh", "-c", "kill -" + std::to_string(sig) + " " + std::to_string(m_pid)});
    sender.Wait(std::chrono::seconds(10));
  }

  // The first stdout line that starts with prefix, without the prefix; empty after timeout.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = m_stdout.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = m_stdout.substr(start, nl - start);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return "";
    }
  }

  // Waits for the end; the exit code, 128 + the signal for a killed child, -1 after timeout
  // (the child is then killed).
  int Wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!m_exited) {
      int status = 0;
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_exited = true;
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_exited = true;
        m_code = -1;
        break;
      }
      if (!Pump(static_cast<int>(std::min<long>(left.count(), 50)))) usleep(10000);
    }
    while (Pump(0)) {
    }
    return m_code;
  }

  // For benchmarks: waits for the end without a deadline, calling sample() about every periodMs
  // while the child runs and collecting its output meanwhile. The exit code as Wait gives it,
  // and the child's own resource use (its CPU time) in *usage; -1 when it never started.
  template <typename Sample>
  int WaitMeasured(rusage* usage, Sample sample, int periodMs = 20) {
    if (m_pid <= 0) return -1;  // wait4(-1) would take any child
    while (!m_exited) {
      sample();
      int status = 0;
      if (wait4(m_pid, &status, WNOHANG, usage) == m_pid) {
        m_exited = true;
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (!Pump(periodMs)) usleep(static_cast<useconds_t>(periodMs) * 1000);
    }
    while (Pump(0)) {
    }
    return m_code;
  }

  // Collects output until the child's stderr holds text, or timeout.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (m_stderr.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Collects output until done(stdout so far) holds, or timeout.
  template <typename Done>
  bool WaitForStdout(Done done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(m_stdout)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return done(m_stdout);
    }
    return true;
  }

  const std::string& Stdout() const { return m_stdout; }
  const std::string& Stderr() const { return m_stderr; }
  // The last non-empty stdout line (the box simulator's JSON summary).
  std::string LastLine() const {
    size_t end = m_stdout.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    size_t start = m_stdout.rfind('\n', end);
    return m_stdout.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  }

 private:
  // Reads what either pipe has within waitMs; false when both are at their end.
  bool Pump(int waitMs) {
    // A pipe at its end is left out of the poll, or it would report its hang-up for ever.
    pollfd fds[2] = {{m_outDone ? -1 : m_out, POLLIN, 0}, {m_errDone ? -1 : m_err, POLLIN, 0}};
    if (m_outDone && m_errDone) return false;
    int n = poll(fds, 2, waitMs);
    if (n <= 0) return n == 0 && (m_out >= 0 || m_err >= 0) && !(m_outDone && m_errDone);
    char buf[4096];
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t r = read(m_out, buf, sizeof buf);
      if (r > 0) m_stdout.append(buf, static_cast<size_t>(r));
      else m_outDone = true;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t r = read(m_err, buf, sizeof buf);
      if (r > 0) m_stderr.append(buf, static_cast<size_t>(r));
      else m_errDone = true;
    }
    return !(m_outDone && m_errDone);
  }

  pid_t m_pid = -1;
  int m_out = -1, m_err = -1;
  bool m_outDone = false, m_errDone = false;
  bool m_exited = false;
  int m_code = -1;
  std::string m_stdout, m_stderr;
};
