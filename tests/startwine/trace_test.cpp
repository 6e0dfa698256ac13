// Norq.exe with NORQ_TRACE naming a file under Wine: the command-line run writes the same frame
// trace as the norq command, refused frame included, and still ends as it always has.
#include <gmock/gmock.h>

#include <unistd.h>

#include <fstream>

#include "norq_wine.h"

namespace winetest {
namespace {

using NorqTrace = NorqWineTest;

TEST_F(NorqTrace, EnvironmentVariableNamesTheTraceFile) {
  ImportRegistry(VersionLines("Norq.exe", "nt40") + SettingsLines("COM5"));
  const std::string image = m_dir.Image("image.ird", 9000);
  const std::string trace = m_dir.File("trace.txt");
  Box box(image, {"--fault", "noise-bad-sum"});
  ASSERT_FALSE(box.Device().empty()) << box.StartError();
  ASSERT_TRUE(wine().PointCom5At(box.Device()));
  RunResult r = StartNorq({WindowsPath(image)}, {{"NORQ_TRACE", WindowsPath(trace)}})->Wait(Ms(120000));
  EXPECT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  std::string summary;
  EXPECT_EQ(box.Finish(&summary), 0) << summary;

  // The lines without their time column (and without the carriage return of a Windows text file).
  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t digits = line.find_first_not_of(' ');
    const size_t space = line.find(' ', digits);
    if (digits == std::string::npos || space == std::string::npos) continue;
    const std::string rest = line.substr(space + 1);
    if (rest.rfind("in  noise ", 0) != 0) lines.push_back(rest);
  }
  // tags from 1: hello, 0, 2048, the spoiled 4096, 4096, 6144, 8192, DONE
  const std::vector<std::string> expected = {
      "in  tag=01 cmd=1 HELLO len=0",
      "out tag=01 cmd=2 HELLO_REPLY len=0",
      "in  tag=02 cmd=4 READ len=6 offset=0 length=2048",
      "out tag=02 cmd=5 READ_REPLY len=2048",
      "in  tag=03 cmd=4 READ len=6 offset=2048 length=2048",
      "out tag=03 cmd=5 READ_REPLY len=2048",
      "in  refused bad-sum 16 bytes (sum=27, should be 26): 48 72 56 6c 0d 04 04 00 06 08 00 00 00 10 00 27",
      "in  tag=05 cmd=4 READ len=6 offset=4096 length=2048",
      "out tag=05 cmd=5 READ_REPLY len=2048",
      "in  tag=06 cmd=4 READ len=6 offset=6144 length=2048",
      "out tag=06 cmd=5 READ_REPLY len=2048",
      "in  tag=07 cmd=4 READ len=6 offset=8192 length=808",
      "out tag=07 cmd=5 READ_REPLY len=808",
      "in  tag=08 cmd=6 DONE len=0",
  };
  EXPECT_EQ(lines, expected);
}

// A trace named as the image, by its own name or by a hard link, would empty the image before the
// box asks for it: the trace is left unopened, and the box still gets every byte.
TEST_F(NorqTrace, ATraceThatIsTheImageIsNotOpened) {
  ImportRegistry(VersionLines("Norq.exe", "nt40") + SettingsLines("COM5"));
  const std::string image = m_dir.Image("fw.ird", 4096);
  const std::vector<unsigned char> original = TempDir::Read(image);
  const std::string hardLink = m_dir.File("hard-link.ird");
  ASSERT_EQ(link(image.c_str(), hardLink.c_str()), 0);
  for (const std::string& trace : {image, hardLink}) {
    SCOPED_TRACE(trace);
    Box box(image);
    ASSERT_FALSE(box.Device().empty()) << box.StartError();
    ASSERT_TRUE(wine().PointCom5At(box.Device()));
    RunResult r = StartNorq({WindowsPath(image)}, {{"NORQ_TRACE", WindowsPath(trace)}})->Wait(Ms(120000));
    EXPECT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    std::string summary;
    EXPECT_EQ(box.Finish(&summary), 0) << summary;
    EXPECT_EQ(JsonField(summary, "bytes_served"), "4096") << summary;
    EXPECT_TRUE(TempDir::Read(image) == original) << "the image was changed";
  }
}

}  // namespace
}  // namespace winetest
