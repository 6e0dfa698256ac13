// The reset hook's runner with real commands through /bin/sh: how each ended, in the words a
// record shows, and the last line it wrote, however much it wrote and however it split it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/hook.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Each command's end and last line; a command killed by a signal is no "exit 0" but a failure
// that names the signal.
TEST(HookRunner, EndsAndLastLines) {
  const struct {
    const char* command;
    DWORD timeoutMs;
    const char* described;
    const char* lastLine;
  } cases[] = {
      {"echo relay on", 10000, "exit 0", "relay on"},
      {"echo first; echo no relay >&2; exit 3", 10000, "exit 3", "no relay"},
      {"echo dying; kill -9 $$", 10000, "killed by signal 9", "dying"},
      {"echo stopped by TERM; kill -TERM $$", 10000, "killed by signal 15", "stopped by TERM"},
      {"printf 'a\\r\\nprompt> '", 10000, "exit 0", "prompt> "},
      {"printf 'one\\n\\n\\n'", 10000, "exit 0", "one"},
      // Output without pause: a tight loop, 30 MB then an end, and one that never stops.
      {"i=0; while [ $i -lt 20000 ]; do echo line $i; i=$((i+1)); done", 60000, "exit 0", "line 19999"},
      {"head -c 30000000 /dev/zero | tr '\\0' x; echo; echo last of 30 MB", 60000, "exit 0", "last of 30 MB"},
      {"exec yes", 2000, "still running after 2 s: ended", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    platform::HookRunner runner;
    const platform::HookOutcome outcome = runner.Run(c.command, {}, c.timeoutMs);
    EXPECT_EQ(platform::DescribeHook(outcome, c.timeoutMs), c.described);
    EXPECT_EQ(outcome.lastLine, c.lastLine);
  }
}

// The last line however the output comes in pieces: a line split across them, line ends only,
// a line longer than kept, and a line end at a piece's very start or end.
TEST(HookRunner, TheLastLineFromPiecesSplitAnywhere) {
  const std::string longLine(300, 'L');
  const struct {
    std::vector<std::string> pieces;
    std::string last;
  } cases[] = {
      {{"relay ", "on\n"}, "relay on"},
      {{"relay on\n", "\n", "\r\n"}, "relay on"},
      {{"a\nb", "c\n", "d"}, "d"},
      {{"a\nb", "c\n"}, "bc"},
      {{"x\n", "", "y"}, "y"},
      {{"\n", "first\r", "\n"}, "first"},
      {{"start\n", longLine + "\n"}, std::string(platform::HookOutputTail::kMax, 'L')},
      {{"start\n", longLine.substr(0, 150), longLine.substr(150) + "\n"}, std::string(platform::HookOutputTail::kMax, 'L')},
      {{longLine}, std::string(platform::HookOutputTail::kMax, 'L')},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& piece : c.pieces) shown += "[" + piece + "]";
    SCOPED_TRACE(shown);
    platform::HookOutputTail tail;
    for (const std::string& piece : c.pieces) tail.Take(piece.data(), piece.size());
    EXPECT_EQ(tail.Result(), c.last);
  }
}

// What output without pause costs this process, printed for a benchmark's reader: the figure a
// station's other ports depend on.
TEST(HookRunner, OutputWithoutPauseCostsLittle) {
  platform::HookRunner runner;
  const double before = CpuSeconds();
  const platform::HookOutcome outcome = runner.Run("exec yes", {}, 3000);
  const double used = CpuSeconds() - before;
  EXPECT_TRUE(outcome.timedOut);
  std::printf("reading a hook that prints without pause for 3 s cost %.3f s of CPU\n", used);
}
