// The norq command's settings: the text of the file, the file itself on real files in a folder
// of the test's own (atomic replacement, failures, what is not a settings file), the one-time
// reading of what older versions kept, and the order in which a run picks its port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/cli_settings.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, for what a failed write may have left behind.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) names.insert(entry.path().filename().string());
  return names;
}

PickedPort Port(const std::string& name) {
  PickedPort port;
  port.found = true;
  port.entry.strDevicePath = name;
  port.name = name;
  return port;
}

// A value of the store older versions kept: "NRQV", the type, the text with its terminator.
std::string OlderValue(const std::string& text) { return std::string("NRQV\1\0\0\0", 8) + text + '\0'; }

// The settings' places in a folder of the test's own, through the variables that name them;
// every variable is put back at the end.
class SettingsPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    Set("XDG_CONFIG_HOME", dir.File("config"));
    Set("XDG_RUNTIME_DIR", dir.File("run"));
    Set("HOME", dir.File("home"));
    Unset("TMPDIR");
  }
  void TearDown() override {
    for (const auto& [name, value] : m_saved) {
      if (value.second)
        setenv(name.c_str(), value.first.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }
  std::string File() const { return dir.File("config/norq/settings"); }

  TempDir dir;

 private:
  void Save(const std::string& name) {
    if (m_saved.count(name) != 0) return;
    const char* old = getenv(name.c_str());
    m_saved[name] = {old != nullptr ? old : "", old != nullptr};
  }
  std::map<std::string, std::pair<std::string, bool>> m_saved;
};

// Root passes every permission check. For a folder it may not write, this thread puts aside the
// rights that override them for a while (capabilities are per thread; they come back after).
class WithoutOverrides {
 public:
  WithoutOverrides() {
    if (syscall(SYS_capget, &m_header, m_saved) != 0) return;
    __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    m_active = syscall(SYS_capset, &m_header, reduced) == 0;
  }
  ~WithoutOverrides() {
    if (m_active) syscall(SYS_capset, &m_header, m_saved);
  }
  bool Active() const { return m_active || geteuid() != 0; }

 private:
  __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct m_saved[2]{};
  bool m_active = false;
};

TEST(SettingsTextTest, KeepsWhatAPersonWroteAndChangesOnlyItsOwnLines) {
  const std::string written =
      "# my bench\r\n"
      "port = /dev/ttyUSB3\r\n"
      "\n"
      "colour=blue\n"
      "not a setting\n"
      "#image=/old/commented.ird\n"
      "image=/first.ird\n"
      "  image\t=  /second.ird  \n"
      "=no name";
  SettingsText text(written);
  EXPECT_EQ("/dev/ttyUSB3", text.Get("port")) << "blanks around '=' and a CR at the end are no part of it";
  EXPECT_EQ("/second.ird", text.Get("image")) << "the last line that sets a name counts";
  EXPECT_EQ("blue", text.Get("colour"));
  EXPECT_EQ("", text.Get("not a setting"));
  EXPECT_EQ("", text.Get("#image"));
  EXPECT_EQ("", text.Get("Port")) << "names are exact";

  ASSERT_TRUE(text.Set("port", "/dev/ttyACM0"));
  ASSERT_TRUE(text.Set("image", "/home/op/v 2.1.ird"));
  ASSERT_TRUE(text.Set("new", "x=y"));
  EXPECT_EQ(
      "# my bench\r\n"
      "port=/dev/ttyACM0\n"
      "\n"
      "colour=blue\n"
      "not a setting\n"
      "#image=/old/commented.ird\n"
      "image=/home/op/v 2.1.ird\n"
      "=no name\n"
      "new=x=y\n",
      text.Text());
  const SettingsText again(text.Text());
  EXPECT_EQ("/home/op/v 2.1.ird", again.Get("image"));
  EXPECT_EQ("x=y", again.Get("new"));

  // What would not read back the same is refused, and nothing changes.
  for (const std::string value : {"/a\nport=/dev/evil", "/a\r", " /lead", "/trail "}) {
    EXPECT_FALSE(text.Set("image", value)) << value;
    EXPECT_EQ("/home/op/v 2.1.ird", text.Get("image"));
    EXPECT_EQ("/dev/ttyACM0", text.Get("port"));
  }
  EXPECT_EQ("", SettingsText("").Get("port"));
  EXPECT_EQ("port=/dev/ttyS0\n", [] {
    SettingsText empty;
    empty.Set("port", "/dev/ttyS0");
    return empty.Text();
  }());
}

TEST_F(SettingsPlaces, TheLastPortAndImageComeBackAndHandEditsStay) {
  EXPECT_EQ(dir.File("config/norq/settings"), SettingsPath());
  const LastUsed none = LoadLastUsed();
  EXPECT_EQ("", none.port);
  EXPECT_EQ("", none.image);
  EXPECT_FALSE(fs::exists(File())) << "reading makes no file";

  // A relative image is kept by its whole path: the next run may start elsewhere.
  ASSERT_TRUE(RememberStart(Port("/dev/ttyUSB0"), "images/v2.ird"));
  LastUsed last = LoadLastUsed();
  EXPECT_EQ("/dev/ttyUSB0", last.port);
  EXPECT_EQ((fs::current_path() / "images/v2.ird").string(), last.image);
  struct stat st {};
  ASSERT_EQ(0, stat(dir.File("config/norq").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u) << "the folder is made for the user alone";
  ASSERT_EQ(0, stat(File().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  const std::string text = ReadText(File());
  EXPECT_EQ('#', text[0]) << "a new file says what it is: " << text;
  EXPECT_NE(text.find("\nport=/dev/ttyUSB0\n"), std::string::npos) << text;

  // A person edits it: another port, a comment, a line of their own, a wider mode.
  WriteText(File(), "# bench 4\nport=/dev/ttyACM1\nimage=/srv/v3.ird\nowner=ana\n");
  chmod(File().c_str(), 0644);
  last = LoadLastUsed();
  EXPECT_EQ("/dev/ttyACM1", last.port);
  EXPECT_EQ("/srv/v3.ird", last.image);
  ASSERT_TRUE(RememberStart(Port("/dev/ttyUSB1"), "/srv/v4.ird"));
  EXPECT_EQ("# bench 4\nport=/dev/ttyUSB1\nimage=/srv/v4.ird\nowner=ana\n", ReadText(File()));
  ASSERT_EQ(0, stat(File().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u) << "the mode the person gave it stays";
  EXPECT_EQ((std::set<std::string>{"settings"}), Names(dir.File("config/norq")));

  // Without XDG_CONFIG_HOME, or with a relative one, the file is in ~/.config.
  for (const char* config : {"", "relative/config"}) {
    Set("XDG_CONFIG_HOME", config);
    EXPECT_EQ(dir.File("home/.config/norq/settings"), SettingsPath()) << config;
  }
  ASSERT_TRUE(RememberStart(Port("/dev/ttyS1"), "/srv/v5.ird"));
  EXPECT_EQ("/dev/ttyS1", SettingsText(ReadText(dir.File("home/.config/norq/settings"))).Get("port"));
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(SettingsPlaces, AReaderSeesTheOldFileOrTheNewNeverAPart) {
  // Two long images, so that a file written in place would be seen cut short or mixed.
  const std::string images[] = {"/" + std::string(6000, 'a') + ".ird", "/" + std::string(9000, 'b') + ".ird"};
  ASSERT_TRUE(RememberStart(Port("/dev/ttyUSB0"), images[0]));
  std::atomic<bool> writing{true};
  auto reader = std::async(std::launch::async, [&] {
    int reads = 0;
    std::string bad;
    while (writing && bad.empty()) {
      const std::string text = ReadText(File());
      const SettingsText settings(text);
      const std::string image = settings.Get("image");
      if (image != images[0] && image != images[1]) bad = text.empty() ? "an empty file" : text.substr(0, 200);
      if (settings.Get("port") != "/dev/ttyUSB0") bad = "no port: " + text.substr(0, 200);
      ++reads;
    }
    return std::make_pair(reads, bad);
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(RememberStart(Port("/dev/ttyUSB0"), images[i % 2]));
  writing = false;
  const auto [reads, bad] = reader.get();
  EXPECT_EQ("", bad) << "after " << reads << " reads";
  EXPECT_GT(reads, 1);
  EXPECT_EQ((std::set<std::string>{"settings"}), Names(dir.File("config/norq"))) << "no temporary file left";
}

TEST_F(SettingsPlaces, AWriteThatFailsLeavesTheOldFileWhole) {
  const std::string old = "# mine\nport=/dev/ttyUSB0\nimage=/srv/old.ird\n";
  struct Case {
    const char* what;
    std::function<bool()> attempt;  // RememberStart under the fault; false when it cannot be shown here
  };
  const Case cases[] = {
      {"a folder the user may not write",
       [&] {
         chmod(dir.File("config/norq").c_str(), 0500);
         WithoutOverrides asUser;
         const bool stored = RememberStart(Port("/dev/ttyACM0"), "/srv/new.ird");
         chmod(dir.File("config/norq").c_str(), 0700);
         EXPECT_FALSE(stored);
         return asUser.Active();
       }},
      {"a disk that takes no more bytes",
       [&] {
         // The file-size limit refuses the first byte (EFBIG) once the signal it raises is ignored.
         rlimit saved{};
         getrlimit(RLIMIT_FSIZE, &saved);
         rlimit none = saved;
         none.rlim_cur = 0;
         const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
         setrlimit(RLIMIT_FSIZE, &none);
         const bool stored = RememberStart(Port("/dev/ttyACM0"), "/srv/new.ird");
         setrlimit(RLIMIT_FSIZE, &saved);
         signal(SIGXFSZ, handler);
         EXPECT_FALSE(stored);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(File(), old);
    if (!c.attempt()) {
      std::printf("[   NOTE   ] %s: cannot be shown here\n", c.what);
      continue;
    }
    EXPECT_EQ(old, ReadText(File()));
    EXPECT_EQ((std::set<std::string>{"settings"}), Names(dir.File("config/norq"))) << "no temporary file left";
    EXPECT_EQ("/dev/ttyUSB0", LoadLastUsed().port);
  }

  // A folder that cannot be made: the settings are not kept, and that is all.
  WriteText(dir.File("plain-file"), "x");
  Set("XDG_CONFIG_HOME", dir.File("plain-file/config"));
  EXPECT_FALSE(RememberStart(Port("/dev/ttyACM0"), "/srv/new.ird"));
  EXPECT_EQ("", LoadLastUsed().port);
  EXPECT_EQ("x", ReadText(dir.File("plain-file")));
}

TEST_F(SettingsPlaces, WhatIsNoSettingsFileIsNeitherWaitedOnNorReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }},
      {"a folder", [](const std::string& path) { fs::create_directory(path); }},
      {"a file far too large", [](const std::string& path) {
         WriteText(path, "port=/dev/ttyUSB0\n" + std::string(100 * 1024, '#') + "\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.File("config"));
    fs::create_directories(dir.File("config/norq"));
    c.make(File());
    const fs::file_status before = fs::symlink_status(File());
    // On a thread: a read that waited on the FIFO would hold the test, not end it.
    auto attempt = std::async(std::launch::async, [] {
      const LastUsed last = LoadLastUsed();
      return std::make_pair(last.port, RememberStart(Port("/dev/ttyACM0"), "/srv/new.ird"));
    });
    const bool prompt = attempt.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!prompt) {
      // Let the blocked open go, so that the test ends.
      const int fd = open(File().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    const auto [port, stored] = attempt.get();
    EXPECT_TRUE(prompt) << "waited on it";
    EXPECT_EQ("", port);
    EXPECT_FALSE(stored);
    EXPECT_EQ(before.type(), fs::symlink_status(File()).type()) << "left in its place";
    EXPECT_EQ((std::set<std::string>{"settings"}), Names(dir.File("config/norq")));
  }
}

TEST_F(SettingsPlaces, ASettingsFileKeptAsALinkStaysALink) {
  const std::string target = dir.File("dotfiles/norq-settings");
  WriteText(target, "# shared\nport=/dev/ttyUSB0\n");
  fs::create_directories(dir.File("config/norq"));
  fs::create_symlink(target, File());
  EXPECT_EQ("/dev/ttyUSB0", LoadLastUsed().port);
  ASSERT_TRUE(RememberStart(Port("/dev/ttyUSB2"), "/srv/v.ird"));
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ("# shared\nport=/dev/ttyUSB2\nimage=/srv/v.ird\n", ReadText(target));
  EXPECT_EQ((std::set<std::string>{"norq-settings"}), Names(dir.File("dotfiles")));
}

// Older versions kept the port as the dialog's registry value, in files below one of three
// bases; the volatile one was where it usually was.
TEST_F(SettingsPlaces, WhatOlderVersionsKeptIsReadOnceWhenThereIsNoSettingsFile) {
  const std::string key = "/HKEY_CURRENT_USER/k.software/k.harvel/k.general";
  const std::string ownTmp = dir.File("tmp/norq-" + std::to_string(geteuid()));
  struct Case {
    const char* what;
    std::string base;
    bool useTmp;  // XDG_RUNTIME_DIR unset, TMPDIR set: the private folder in the temporary folder
    std::string port;  // as read; "" when the older settings are not believed or not there
    std::function<void()> spoil = [] {};
  };
  const Case cases[] = {
      {"volatile, in XDG_RUNTIME_DIR", dir.File("run/norq/registry"), false, "FT232R USB UART (ttyUSB0)"},
      {"persistent, in XDG_CONFIG_HOME", dir.File("config/norq/registry"), false, "FT232R USB UART (ttyUSB0)"},
      {"volatile, in the temporary folder", ownTmp + "/registry", true, "FT232R USB UART (ttyUSB0)"},
      {"in a temporary folder others may enter", ownTmp + "/registry", true, "",
       [&] { chmod(ownTmp.c_str(), 0777); }},
      {"a value without its header", dir.File("run/norq/registry"), false, "",
       [&] { WriteText(dir.File("run/norq/registry") + key + "/v.port", "/dev/ttyUSB0"); }},
      {"a value too long for the dialog to read", dir.File("run/norq/registry"), false, "",
       [&] { WriteText(dir.File("run/norq/registry") + key + "/v.port", OlderValue(std::string(200, 'p'))); }},
      {"a FIFO in a value's place", dir.File("run/norq/registry"), false, "",
       [&] {
         fs::remove(dir.File("run/norq/registry") + key + "/v.port");
         ASSERT_EQ(0, mkfifo((dir.File("run/norq/registry") + key + "/v.port").c_str(), 0600));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* folder : {"config", "run", "tmp"}) fs::remove_all(dir.File(folder));
    if (c.useTmp) {
      Unset("XDG_RUNTIME_DIR");
      Set("TMPDIR", dir.File("tmp"));
      fs::create_directories(ownTmp);
      chmod(ownTmp.c_str(), 0700);
    } else {
      Set("XDG_RUNTIME_DIR", dir.File("run"));
      Unset("TMPDIR");
    }
    WriteText(c.base + key + "/v.port", OlderValue("FT232R USB UART (ttyUSB0)"));
    WriteText(c.base + key + "/v.file", OlderValue("/home/op/v1.ird") + "tail after the terminator");
    c.spoil();

    auto load = std::async(std::launch::async, LoadLastUsed);
    ASSERT_EQ(std::future_status::ready, load.wait_for(std::chrono::seconds(5))) << "waited on the older store";
    const LastUsed last = load.get();
    EXPECT_EQ(c.port, last.port);
    if (c.port.empty()) continue;
    EXPECT_EQ("/home/op/v1.ird", last.image);
    const SettingsText text(ReadText(File()));
    EXPECT_EQ(c.port, text.Get("port")) << "taken over into the settings file";
    EXPECT_EQ("/home/op/v1.ird", text.Get("image"));

    // From now on the settings file is what counts: the older store is not read again.
    WriteText(c.base + key + "/v.port", OlderValue("Other Port (ttyS4)"));
    EXPECT_EQ(c.port, LoadLastUsed().port);
    ASSERT_TRUE(RememberStart(Port("/dev/ttyUSB0"), "/srv/v2.ird"));
    EXPECT_EQ("/dev/ttyUSB0", LoadLastUsed().port);
  }
}

TEST(ChoosePortTest, PortOptionThenEnvironmentThenLastThenFirstFound) {
  const auto entry = [](const char* device, const char* port, const char* friendly) {
    SSerInfo info;
    info.strDevicePath = device;
    info.strPortName = port;
    info.strFriendlyName = friendly;
    return info;
  };
  const PortList found = {entry("/dev/ttyUSB10", "ttyUSB10", "ttyUSB10"),
                          entry("/dev/ttyUSB0", "ttyUSB0", "FT232R USB UART (ttyUSB0)"),
                          entry("/dev/ttyACM0", "ttyACM0", "ttyACM0")};
  // What is there besides the ports found: a pseudo-terminal discovery passes over.
  const std::set<std::string> present = {"/dev/ttyUSB10", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/pts/7"};
  const auto exists = [&](const std::string& device) { return present.count(device) != 0; };
  struct Case {
    const char* what;
    std::string option, environment, last;
    bool anyFound;
    PortSource source;
    std::string name;
    int index;
  };
  const Case cases[] = {
      {"--port beats everything", "/dev/ttyS9", "/dev/ttyACM0", "/dev/ttyACM0", true, PortSource::Option,
       "/dev/ttyS9", -1},
      {"--port that is not there is still what was asked for", "/dev/nothing", "", "", true, PortSource::Option,
       "/dev/nothing", -1},
      {"NORQ_PORT beats the last port", "", "/dev/ttyS9", "/dev/ttyACM0", true, PortSource::Environment,
       "/dev/ttyS9", -1},
      {"NORQ_PORT that is not there is still what was asked for", "", "/dev/nothing", "/dev/ttyACM0", true,
       PortSource::Environment, "/dev/nothing", -1},
      {"the last port, by device", "", "", "/dev/ttyACM0", true, PortSource::LastUsed, "/dev/ttyACM0", 2},
      {"the last port, by port name", "", "", "ttyACM0", true, PortSource::LastUsed, "/dev/ttyACM0", 2},
      {"the last port, by the friendly name older versions kept, in any case", "", "",
       "ft232r usb uart (ttyUSB0)", true, PortSource::LastUsed, "/dev/ttyUSB0", 1},
      {"the last port that discovery passes over but is there", "", "", "/dev/pts/7", true, PortSource::LastUsed,
       "/dev/pts/7", -1},
      {"the last port gone: the first found, never one it is the start of", "", "", "/dev/ttyUSB1", true,
       PortSource::FirstFound, "/dev/ttyUSB10", 0},
      {"nothing remembered: the first found", "", "", "", true, PortSource::FirstFound, "/dev/ttyUSB10", 0},
      {"nothing found, the last port there", "", "", "/dev/pts/7", false, PortSource::LastUsed, "/dev/pts/7", -1},
      {"nothing found, the last port gone", "", "", "/dev/ttyUSB1", false, PortSource::None, "", -1},
      {"nothing found, nothing remembered", "", "", "", false, PortSource::None, "", -1},
  };
  for (const Case& c : cases) {
    const PortChoice choice = ChoosePort(c.option, c.environment, c.last, c.anyFound ? found : PortList{}, exists);
    EXPECT_EQ(static_cast<int>(c.source), static_cast<int>(choice.source)) << c.what;
    EXPECT_EQ(c.name, choice.name) << c.what;
    EXPECT_EQ(c.index, choice.found) << c.what;
  }
}

}  // namespace
