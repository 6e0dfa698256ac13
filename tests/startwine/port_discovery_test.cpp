// Port discovery of the Windows build on each family of Windows, as Wine plays them, read with
// portlist.exe (every member of every entry): COM1 to COM16 on NT 4, the merged hardware tree on
// Windows 95/98/Me, the setup API's device database from Windows 2000 on, and what happens when
// the setup API cannot be loaded.
#include <gmock/gmock.h>

#include <ostream>
#include <sstream>

#include "norq_wine.h"

namespace winetest {
namespace {

struct Entry {
  std::string devicePath, portName, friendlyName, usb, description;
  bool operator==(const Entry& other) const {
    return devicePath == other.devicePath && portName == other.portName && friendlyName == other.friendlyName &&
           usb == other.usb && description == other.description;
  }
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.devicePath << " | " << e.portName << " | " << e.friendlyName << " | usb " << e.usb << " | "
             << e.description << "}";
}

struct Listing {
  RunResult run;
  std::vector<Entry> entries;
  std::string thrown;
};

std::vector<Entry> Win9xTreeEntries() {
  return {
      {"\\\\.\\COM2", "COM2", "USB-Serial Controller (COM2)", "1", "USB-Serial Controller"},
      {"\\\\.\\COM1", "COM1", "Communications Port (COM1)", "0", "Communications Port"},
      {"\\\\.\\COM5", "COM5", "USB Serial Port (COM5)", "1", "USB Serial Port"},
  };
}

class PortDiscovery : public NorqWineTest {
 protected:
  Listing PortList(const std::string& version, const std::map<std::string, std::string>& env = {}) {
    ImportRegistry(VersionLines("portlist.exe", version));
    Listing listing;
    listing.run = wine().Start(Wine::Win32Program("tests/ports/win/portlist.exe"), {}, env)->Wait(Ms(60000));
    std::istringstream lines(listing.run.out);
    std::string line;
    Entry entry;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        listing.entries.push_back(entry);
        entry = Entry();
        continue;
      }
      size_t eq = line.find('=');
      std::string key = line.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
      if (key == "strDevicePath") entry.devicePath = value;
      else if (key == "strPortName") entry.portName = value;
      else if (key == "strFriendlyName") entry.friendlyName = value;
      else if (key == "bUsbDevice") entry.usb = value;
      else if (key == "strDescription") entry.description = value;
      else if (key == "thrown") listing.thrown = value;
      else ADD_FAILURE() << "portlist printed an unknown line: " << line;
    }
    return listing;
  }
};

TEST_F(PortDiscovery, Nt4ListsCom1ToCom16UnderTheirOwnNames) {
  Listing listing = PortList("nt40");
  ASSERT_EQ(listing.run.exitCode, 0) << listing.run.Describe();
  std::vector<Entry> expected;
  for (int n = 1; n <= 16; ++n) {
    const std::string name = "COM" + std::to_string(n);
    expected.push_back({"\\\\.\\" + name, name, name, "0", name});
  }
  EXPECT_EQ(listing.entries, expected);
}

TEST_F(PortDiscovery, Windows9xMergesTheHardwareTree) {
  ImportWin9xTree();
  for (const char* version : {"win95", "win98", "winme"}) {
    SCOPED_TRACE(version);
    Listing listing = PortList(version);
    ASSERT_EQ(listing.run.exitCode, 0) << listing.run.Describe();
    EXPECT_EQ(listing.entries, Win9xTreeEntries());
  }
}

TEST_F(PortDiscovery, SetupApiReadsTheDeviceDatabase) {
  struct Seed {
    std::vector<std::string> args;
    const char* usb;
  };
  const Seed seeds[] = {
      // The device description stays as read, even where the friendly name would give another.
      {{"COM5", "USB Serial Port (COM5)", "USB Serial Converter", "USB hub port 2"}, "1"},
      // The USB flag needs "USB" in capitals at the start of the location.
      {{"COM6", "Communications Port (COM6)", "Communications Port", "usb hub port 3"}, "0"},
      {{"COM7", "Modem (COM7)", "Internal Modem", "PCI bus 0, device 4"}, "0"},
      {{"COM8", "Printer Cable (COM8)", "Printer Cable"}, "0"},  // no location at all
  };
  std::vector<Entry> expected;
  for (const Seed& seed : seeds) {
    ASSERT_FALSE(SeedPort(seed.args).empty());
    // The device keeps its COM name in its parameters: the port is named and opened by it.
    expected.push_back({"\\\\.\\" + seed.args[0], seed.args[0], seed.args[1], seed.usb, seed.args[2]});
  }
  for (const char* version : {"win2k", "winxp"}) {
    SCOPED_TRACE(version);
    Listing listing = PortList(version);
    ASSERT_EQ(listing.run.exitCode, 0) << listing.run.Describe();
    EXPECT_EQ(listing.entries, expected);
  }
}

TEST_F(PortDiscovery, WithoutTheSetupApiOnlyTheWaysThatNeedItFail) {
  ImportWin9xTree();
  Listing xp = PortList("winxp", NoSetupApiEnv());
  EXPECT_EQ(xp.run.exitCode, 2) << xp.run.Describe();
  EXPECT_EQ(xp.thrown, "SetupDiGetClassDevs failed. (err=7e)") << xp.run.Describe();
  EXPECT_TRUE(xp.entries.empty());

  Listing win95 = PortList("win95", NoSetupApiEnv());
  ASSERT_EQ(win95.run.exitCode, 0) << win95.run.Describe();
  EXPECT_EQ(win95.entries, Win9xTreeEntries());
}

}  // namespace
}  // namespace winetest
