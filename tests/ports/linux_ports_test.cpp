// The Linux way on a sysfs tree built in a temporary directory, and the probe on real
// pseudo-terminals.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ports/discovery.h"
#include "ports/linux_ports.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so pattern ends up holding the path that was created.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norq-ports-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code error;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(m_path, error);
  }
  const fs::path& Path() const { return m_path; }

 private:
  fs::path m_path;
};

// A pseudo-terminal whose slave side stands in for a serial device.
class Pty {
 public:
  Pty() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    // grantpt and unlockpt must succeed before the slave side can be opened, and ptsname gives its
    // path.
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) throw std::runtime_error("no pty");
    m_slave = ptsname(m_master);
  }
  // Only the master is held here; the slave is opened by the probe or by the tests themselves.
  ~Pty() { close(m_master); }
  const std::string& Slave() const { return m_slave; }

 private:
  int m_master = -1;
  std::string m_slave;
};

class FakeSysfs {
 public:
  explicit FakeSysfs(const fs::path& root) : m_root(root) {}

  void File(const std::string& path, const std::string& text) {
    fs::create_directories((m_root / path).parent_path());
    std::ofstream(m_root / path) << text;
  }
  // A tty at devicePath/tty/name (or devicePath/name for a virtual one), listed in class/tty.
  void Tty(const std::string& ttyDir, const std::string& name, bool bDeviceLink) {
    const fs::path dir = m_root / ttyDir;
    fs::create_directories(dir);
    std::ofstream(dir / "dev") << "4:64\n";
    if (bDeviceLink) fs::create_directory_symlink("../../../" + dir.parent_path().parent_path().filename().string(),
                                                  dir / "device");
    fs::create_directories(m_root / "class/tty");
    fs::create_directory_symlink("../../" + ttyDir, m_root / "class/tty" / name);
  }

 private:
  fs::path m_root;
};

// A machine with a USB adapter, a USB modem without product string, an on-chip UART, four
// legacy UART addresses of which one is empty, and two virtual terminals.
void BuildMachine(const fs::path& root) {
  FakeSysfs sys(root);
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1";
  sys.File(usb + "/idVendor", "1d6b\n");
  sys.File(usb + "/product", "xHCI Host Controller\n");
  sys.File(usb + "/1-2/idVendor", "0403\n");
  sys.File(usb + "/1-2/product", "FT232R USB UART\n");
  sys.File(usb + "/1-2/manufacturer", "FTDI\n");
  sys.Tty(usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", "ttyUSB0", true);
  sys.File(usb + "/1-3/idVendor", "2341\n");
  sys.Tty(usb + "/1-3/1-3:1.0/tty/ttyACM0", "ttyACM0", true);

  sys.Tty("devices/platform/fe201000.serial/tty/ttyAMA0", "ttyAMA0", true);
  sys.File("devices/platform/fe201000.serial/tty/ttyAMA0/type", "0\n");  // the type rule is for ttyS only
  // The ports are created out of order so that the listing has to sort them.
  for (const char* name : {"ttyS10", "ttyS0", "ttyS2", "ttyS1"}) {
    const std::string dir = std::string("devices/platform/serial8250/tty/") + name;
    sys.Tty(dir, name, true);
    sys.File(dir + "/type", name == std::string("ttyS0") ? "0\n" : "4\n");
  }
  sys.Tty("devices/virtual/tty/tty0", "tty0", false);
  sys.Tty("devices/virtual/tty/console", "console", false);
}

struct Expected {
  const char* port;
  const char* friendly;
  BOOL bUsb;
  const char* description;
};

void ExpectPorts(const PortList& list, const std::string& devDir, const std::vector<Expected>& expected) {
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Names the port in any failure message inside this loop.
    SCOPED_TRACE(expected[i].port);
    EXPECT_EQ(list[i].strDevicePath, devDir + "/" + expected[i].port);
    EXPECT_EQ(list[i].strPortName, expected[i].port);
    EXPECT_EQ(list[i].strFriendlyName, expected[i].friendly);
    EXPECT_EQ(list[i].bUsbDevice, expected[i].bUsb);
    EXPECT_EQ(list[i].strDescription, expected[i].description);
  }
}

// Digits compare as numbers, so ttyS2 precedes ttyS10. Completion without probing fills empty
// friendly names with the port name. Descriptions take the friendly name, minus ttyUSB0's "
// (ttyUSB0)" tail.
TEST(LinuxWay, ListsHardwarePortsInNaturalOrder) {
  TempDir temp;
  BuildMachine(temp.Path());
  PortList list;
  EnumeratePortsLinux(list, {temp.Path().string(), "/dev"});
  ExpectPorts(list, "/dev",
              {{"ttyACM0", "", TRUE, ""},
               {"ttyAMA0", "", FALSE, ""},
               {"ttyS1", "", FALSE, ""},
               {"ttyS2", "", FALSE, ""},
               {"ttyS10", "", FALSE, ""},
               {"ttyUSB0", "FT232R USB UART (ttyUSB0)", TRUE, ""}});

  ports::DeviceProbe& probe = ports::RealDeviceProbe();
  // FALSE skips probing, so ports whose /dev nodes do not exist are still kept.
  CompletePortList(list, FALSE, probe);
  ExpectPorts(list, "/dev",
              {{"ttyACM0", "ttyACM0", TRUE, "ttyACM0"},
               {"ttyAMA0", "ttyAMA0", FALSE, "ttyAMA0"},
               {"ttyS1", "ttyS1", FALSE, "ttyS1"},
               {"ttyS2", "ttyS2", FALSE, "ttyS2"},
               {"ttyS10", "ttyS10", FALSE, "ttyS10"},
               {"ttyUSB0", "FT232R USB UART (ttyUSB0)", TRUE, "FT232R USB UART"}});
}

// An empty root has no class/tty, and the thrown text names that path.
TEST(LinuxWay, AnUnreadableTreeIsAnErrorText) {
  TempDir temp;
  PortList list;
  try {
    EnumeratePortsLinux(list, {temp.Path().string(), "/dev"});
    FAIL() << "no text thrown";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "Could not read from " + temp.Path().string() + "/class/tty");
  }
  EXPECT_TRUE(list.empty());
}

TEST(LinuxWay, ThisMachinesSysfsGivesWellFormedEntries) {
  if (!fs::exists("/sys/class/tty")) GTEST_SKIP() << "no sysfs here";
  PortList list;
  EnumeratePortsLinux(list, LinuxPortTree{});
  for (const SSerInfo& info : list) {
    EXPECT_EQ(info.strDevicePath, "/dev/" + info.strPortName);
    // rfind at position 0 tests for the "tty" prefix.
    EXPECT_NE(info.strPortName.rfind("tty", 0), std::string::npos) << info.strPortName;
    EXPECT_NE(info.strPortName, "tty0") << "virtual terminals have no device";
  }
}

// The real probe: what opens, what is missing, what another program holds.
TEST(LinuxProbe, OpensAFreeTerminalAndNotAMissingOne) {
  Pty pty;
  ports::DeviceProbe& probe = ports::RealDeviceProbe();
  EXPECT_TRUE(probe.CanOpenExclusively(pty.Slave()));
  // The second probe succeeds only if the first one closed and unlocked the terminal.
  EXPECT_TRUE(probe.CanOpenExclusively(pty.Slave())) << "the first probe let go of it";
  EXPECT_FALSE(probe.CanOpenExclusively("/dev/norq-no-such-port"));
  EXPECT_FALSE(probe.CanOpenExclusively(""));
}

TEST(LinuxProbe, RefusesATerminalAnotherProgramHolds) {
  ports::DeviceProbe& probe = ports::RealDeviceProbe();
  {
    Pty pty;
    const int holder = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // LOCK_NB makes the test fail at once instead of hanging if the lock is taken.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(probe.CanOpenExclusively(pty.Slave())) << "held with flock";
    close(holder);
  }
  {
    Pty pty;
    const int holder = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    EXPECT_FALSE(probe.CanOpenExclusively(pty.Slave())) << "held with TIOCEXCL";
    close(holder);
  }
}

TEST(LinuxProbe, LeavesNoExclusiveModeBehind) {
  Pty pty;
  const int other = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(ports::RealDeviceProbe().CanOpenExclusively(pty.Slave()));
  int exclusive = -1;
  // Read through another descriptor, this shows the probe cleared TIOCEXCL before it let go.
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the program that shares the terminal must still be able to reopen it";
  close(other);
}

// The machine's discovery, pointed at the test tree through the environment.
class EnvironmentTree : public testing::Test {
 protected:
  void SetUp() override {
    BuildMachine(m_sys.Path());
    // Pointing the environment at the temp trees makes EnumeratePorts read them; TearDown removes
    // the variables so later tests see the defaults again.
    setenv("NORQ_SYSFS_ROOT", m_sys.Path().c_str(), 1);
    setenv("NORQ_DEV_DIR", m_dev.Path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NORQ_SYSFS_ROOT");
    unsetenv("NORQ_DEV_DIR");
  }
  void Device(const std::string& name, const std::string& target) {
    // Each /dev entry is a symlink to a pseudo-terminal's slave.
    fs::create_symlink(target, m_dev.Path() / name);
  }
  std::string DevDir() const { return m_dev.Path().string(); }

  TempDir m_sys;
  TempDir m_dev;
};

TEST_F(EnvironmentTree, ProbeDropsWhatCannotBeOpenedAndCompletesTheRest) {
  Pty acm;
  Pty s2;
  Pty s10;
  Pty usb;
  Device("ttyACM0", acm.Slave());
  // ttyAMA0 and ttyS1 have no device node: two neighbours dropped.
  Device("ttyS2", s2.Slave());
  Device("ttyS10", s10.Slave());
  Device("ttyUSB0", usb.Slave());
  const int holder = open(s10.Slave().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  // The two pre-filled entries must be discarded by the call.
  PortList list(2);  // discarded first
  // With probing, ttyAMA0 and ttyS1 have no node and ttyS10 is held with flock, so three ports
  // remain.
  EnumeratePorts(list, TRUE);
  close(holder);
  ExpectPorts(list, DevDir(),
              {{"ttyACM0", "ttyACM0", TRUE, "ttyACM0"},
               {"ttyS2", "ttyS2", FALSE, "ttyS2"},
               {"ttyUSB0", "FT232R USB UART (ttyUSB0)", TRUE, "FT232R USB UART"}});

  // The same list is reused: without probing, all six ports with hardware reappear.
  EnumeratePorts(list, FALSE);
  EXPECT_EQ(list.size(), 6u) << "without probing every port with hardware is listed";
}

}  // namespace
