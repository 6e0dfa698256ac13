// The setup-API way on a table of device interfaces, with its failures and its clean-up.
#include <gtest/gtest.h>

#include "ports/discovery.h"
#include "ports/fake_setupapi.h"
#include "ports/fakes.h"

namespace {

// Paths of the shape the setup API reports for a COM-port interface; the tests compare the
// entries' device paths against them.
const std::string kCom1Path = "\\\\?\\acpi#pnp0501#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
const std::string kUsbPath = "\\\\?\\ftdibus#vid_0403+pid_6001+a50285bia#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

TEST(SetupApiWay, TakesDevicesWithBothNamesOnly) {
  // Each row is a path, friendly name, description and location; std::nullopt makes that property
  // unreadable. The two middle rows each lack one of the names, so only rows 0 and 3 become
  // entries, in table order.
  FakeSetupApi api({
      {kCom1Path, "Communications Port (COM1)", "Communications Port", std::nullopt},
      {"\\\\?\\only-friendly", "Modem Port (COM7)", std::nullopt, "USB"},
      {"\\\\?\\only-desc", std::nullopt, "Modem", "USB"},
      {kUsbPath, "USB Serial Port (COM5)", "USB Serial Port", "USB Serial Converter"},
  });
  PortList list;
  EnumeratePortsSetupApi(list, api);

  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].strDevicePath, kCom1Path);
  // No port name is seeded here, so strPortName stays empty and the interface path itself becomes
  // the device path.
  EXPECT_EQ(list[0].strPortName, "");
  EXPECT_EQ(list[0].strFriendlyName, "Communications Port (COM1)");
  EXPECT_EQ(list[0].bUsbDevice, FALSE);
  EXPECT_EQ(list[0].strDescription, "Communications Port");
  EXPECT_EQ(list[1].strDevicePath, kUsbPath);
  EXPECT_EQ(list[1].bUsbDevice, TRUE);
  // After a normal run the set is closed and destroyed exactly once.
  EXPECT_FALSE(api.SetOpen());
  EXPECT_EQ(api.Destroys(), 1);

  // The description is read only after the friendly name, and the location always; the
  // adapter's details only for a device that is taken.
  const std::vector<std::string> reads{"0:FriendlyName", "0:DeviceDesc", "0:LocationInformation", "0:HardwareId",
                                       "0:Manufacturer", "0:Service",
                                       "1:FriendlyName", "1:DeviceDesc", "1:LocationInformation",
                                       "2:FriendlyName", "2:LocationInformation",
                                       "3:FriendlyName", "3:DeviceDesc", "3:LocationInformation", "3:HardwareId",
                                       "3:Manufacturer", "3:Service"};
  EXPECT_EQ(api.PropertyReads(), reads);
}

// With no interfaces the set is still opened and destroyed once, and nothing is appended.
TEST(SetupApiWay, NoInterfacesGiveAnEmptyList) {
  FakeSetupApi api;
  PortList list;
  EnumeratePortsSetupApi(list, api);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(api.Destroys(), 1);
}

// std::nullopt means the location property cannot be read.
struct LocationCase {
  std::optional<std::string> location;
  BOOL bUsb;
};

class UsbLocation : public testing::TestWithParam<LocationCase> {};

// USB is decided by a case-sensitive "USB" at the very start of the location: "USBPORT 2" passes,
// while "usb", " USB" and "US" fail.
TEST_P(UsbLocation, OnlyAReadableValueStartingWithUpperCaseUsb) {
  FakeSetupApi api({{kUsbPath, "USB Serial Port (COM5)", "USB Serial Port", GetParam().location}});
  PortList list;
  EnumeratePortsSetupApi(list, api);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bUsbDevice, GetParam().bUsb);
}

INSTANTIATE_TEST_SUITE_P(Table, UsbLocation,
                         testing::Values(LocationCase{"USB", TRUE}, LocationCase{"USB Serial Converter", TRUE},
                                         LocationCase{"USBPORT 2", TRUE}, LocationCase{"usb", FALSE},
                                         LocationCase{"Usb Serial Converter", FALSE}, LocationCase{"US", FALSE},
                                         LocationCase{"", FALSE}, LocationCase{" USB", FALSE},
                                         LocationCase{"PCI bus 0, device 3, function 0", FALSE},
                                         LocationCase{std::nullopt, FALSE}));

// A device path of 256 characters is the longest that fits; a 257-character one makes the detail
// call fail and throws.
TEST(SetupApiWay, DevicePathOf256CharactersFitsAndOneMoreFails) {
  const std::string longest(256, 'p');
  FakeSetupApi fits({{longest, "Port (COM9)", "Port", std::nullopt}});
  PortList list;
  EnumeratePortsSetupApi(list, fits);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].strDevicePath, longest);

  FakeSetupApi tooLong({{kCom1Path, "Communications Port (COM1)", "Communications Port", std::nullopt},
                        {longest + "p", "Port (COM9)", "Port", std::nullopt}});
  // Cleared so that the size check below counts only the second run's entries.
  list.clear();
  try {
    EnumeratePortsSetupApi(list, tooLong);
    FAIL() << "a path that does not fit must end the enumeration";
  } catch (const std::string& text) {
    // The code in the thrown text is written in lower-case hex without leading zeros.
    EXPECT_EQ(text, "SetupDiGetDeviceInterfaceDetail failed. (err=7a)");
  }
  EXPECT_FALSE(tooLong.SetOpen());
  ASSERT_EQ(list.size(), 1u) << "entries found before the failure stay";
  EXPECT_EQ(list[0].strDevicePath, kCom1Path);
}

TEST(SetupApiWay, PropertiesThatFillTheBufferWithoutTerminatorAreCutAtItsEnd) {
  const std::string name(256, 'n');
  FakeInterface device{kCom1Path, name, name, "USB"};
  // The fake fills the whole 256-character buffer with no terminating zero; both names still come
  // back with all 256 characters.
  device.bUnterminated = true;
  FakeSetupApi api({device});
  PortList list;
  EnumeratePortsSetupApi(list, api);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].strFriendlyName, name);
  EXPECT_EQ(list[0].strDescription, name);
  EXPECT_EQ(list[0].bUsbDevice, TRUE);
}

// One way to fail: arrange sets the fake's error, text is the thrown string, entriesKept is the
// number of entries appended before the throw, and destroys is how often the set was destroyed.
struct FailureCase {
  const char* what;
  void (*arrange)(FakeSetupApi&);
  const char* text;
  std::size_t entriesKept;
  int destroys;
};

class SetupApiFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SetupApiFailure, ThrowsItsTextAfterDestroyingTheSet) {
  FakeSetupApi api({{kCom1Path, "Communications Port (COM1)", "Communications Port", std::nullopt},
                    {kUsbPath, "USB Serial Port (COM5)", "USB Serial Port", "USB"}});
  GetParam().arrange(api);
  PortList list;
  try {
    EnumeratePortsSetupApi(list, api);
    FAIL() << GetParam().what << ": no text thrown";
  } catch (const std::string& text) {
    EXPECT_EQ(text, GetParam().text);
    // Checked where the text arrives: the set is already gone.
    EXPECT_FALSE(api.SetOpen());
  }
  EXPECT_EQ(api.Destroys(), GetParam().destroys);
  EXPECT_EQ(list.size(), GetParam().entriesKept);
}

// A failure in SetupDiGetClassDevs leaves no set, so nothing is destroyed, and even error code 0
// throws. Enumeration and detail errors are keyed by interface index: at index 1 the COM1 entry is
// already in the list, so one entry is kept. Full 32-bit codes print as e000020b and ffffffff.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupApiFailure,
    testing::Values(
        FailureCase{"no set", [](FakeSetupApi& api) { api.classDevsError = 0x57; },
                    "SetupDiGetClassDevs failed. (err=57)", 0, 0},
        FailureCase{"setup API missing", [](FakeSetupApi& api) { api.classDevsError = 126; },
                    "SetupDiGetClassDevs failed. (err=7e)", 0, 0},
        FailureCase{"code zero", [](FakeSetupApi& api) { api.classDevsError = 0; },
                    "SetupDiGetClassDevs failed. (err=0)", 0, 0},
        FailureCase{"enumeration at 0", [](FakeSetupApi& api) { api.enumErrorAt = {{0, 0xE000020Bu}}; },
                    "SetupDiEnumDeviceInterfaces failed. (err=e000020b)", 0, 1},
        FailureCase{"enumeration at 1", [](FakeSetupApi& api) { api.enumErrorAt = {{1, 0x5}}; },
                    "SetupDiEnumDeviceInterfaces failed. (err=5)", 1, 1},
        FailureCase{"detail at 1", [](FakeSetupApi& api) { api.detailErrorAt = {{1, 0xFFFFFFFFu}}; },
                    "SetupDiGetDeviceInterfaceDetail failed. (err=ffffffff)", 1, 1}));

}  // namespace

// Windows 10's registration of USB adapters: the COM name from the device's parameters becomes the
// port's name and opens it; the ids, serial number, hub socket, maker, driver and latency timer
// come with it; a hub socket is USB whatever else the location says.
TEST(SetupApiWay, Windows10AdaptersByTheirComNamesWithTheirIds) {
  const std::string ftdiPath = kUsbPath;
  const std::string cdcPath = "\\\\?\\usb#vid_2341&pid_0043#75735323#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
  // The location has the hub-socket shape Port_#nnnn.Hub_#nnnn, which by itself makes the port USB
  // and is kept in strLocation.
  FakeInterface ftdi{ftdiPath, "USB Serial Port (COM12)", "USB Serial Port", "Port_#0004.Hub_#0006"};
  ftdi.hardwareId = "FTDIBUS\\COMPORT&VID_0403&PID_6001";
  // The last character is dropped from the serial part A50285BIA, giving the A50285BI asserted
  // below. The vendor and product come from the VID_ and PID_ fields.
  ftdi.instanceId = "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000";
  ftdi.manufacturer = "FTDI";
  ftdi.service = "FTSER2K";
  // With a port name in the device's parameters, the device path becomes \\.\COM12 instead of the
  // interface path.
  ftdi.portName = "COM12";
  ftdi.latencyTimer = 16;
  // This location is no hub socket and does not start with USB, so here USB comes only from the
  // USB ids, and the location is dropped.
  FakeInterface cdc{cdcPath, "USB Serial Device (COM3)", "USB Serial Device", "0000.0014.0000.001.000.000.000.000.000"};
  cdc.hardwareId = "USB\\VID_2341&PID_0043&REV_0001";
  cdc.instanceId = "USB\\VID_2341&PID_0043\\75735323";
  cdc.service = "usbser";
  // No latency timer is seeded for this device, so nLatencyTimerMs reads -1.
  cdc.portName = "COM3";
  // An on-board port: a name, nothing of USB.
  FakeInterface onBoard{kCom1Path, "Communications Port (COM1)", "Communications Port", std::nullopt};
  // Its port name still replaces the path, but without ids or a USB location the port is not USB
  // and its adapter fields stay empty.
  onBoard.portName = "COM1";
  FakeSetupApi api({ftdi, cdc, onBoard});
  PortList list;
  EnumeratePortsSetupApi(list, api);
  ASSERT_EQ(list.size(), 3u);

  EXPECT_EQ(list[0].strDevicePath, "\\\\.\\COM12");
  EXPECT_EQ(list[0].strPortName, "COM12");
  EXPECT_EQ(list[0].strFriendlyName, "USB Serial Port (COM12)");
  EXPECT_EQ(list[0].bUsbDevice, TRUE) << "a hub socket is USB";
  EXPECT_EQ(list[0].adapter.strVendorId, "0403");
  EXPECT_EQ(list[0].adapter.strProductId, "6001");
  EXPECT_EQ(list[0].adapter.strSerial, "A50285BI");
  EXPECT_EQ(list[0].adapter.strLocation, "Port_#0004.Hub_#0006");
  EXPECT_EQ(list[0].adapter.strManufacturer, "FTDI");
  EXPECT_EQ(list[0].adapter.strDriver, "FTSER2K");
  EXPECT_EQ(list[0].adapter.nLatencyTimerMs, 16);

  EXPECT_EQ(list[1].strDevicePath, "\\\\.\\COM3");
  EXPECT_EQ(list[1].bUsbDevice, TRUE) << "USB ids make it USB";
  EXPECT_EQ(list[1].adapter.strVendorId, "2341");
  EXPECT_EQ(list[1].adapter.strSerial, "75735323");
  EXPECT_EQ(list[1].adapter.strLocation, "") << "a location that is no hub socket is not kept";
  EXPECT_EQ(list[1].adapter.nLatencyTimerMs, -1);

  EXPECT_EQ(list[2].strDevicePath, "\\\\.\\COM1");
  EXPECT_EQ(list[2].bUsbDevice, FALSE);
  EXPECT_EQ(list[2].adapter.strVendorId, "");
}
