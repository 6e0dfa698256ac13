// The NT list and the walk of the Windows 95/98/Me hardware tree, on an in-memory registry.
#include <gtest/gtest.h>

#include "ports/fake_registry.h"
#include "ports/legacy_ways.h"

namespace {

// EnumeratePortsNt needs no registry and produces a fixed list: COMn with device path \\.\COMn,
// not USB, and with empty names.
TEST(NtWay, ListsCom1ToCom16InOrder) {
  PortList list;
  EnumeratePortsNt(list);
  ASSERT_EQ(list.size(), 16u);
  for (int n = 1; n <= 16; ++n) {
    // The list is zero-based while ports start at COM1.
    const SSerInfo& info = list[static_cast<std::size_t>(n - 1)];
    const std::string port = "COM" + std::to_string(n);
    EXPECT_EQ(info.strPortName, port);
    EXPECT_EQ(info.strDevicePath, "\\\\.\\" + port);
    EXPECT_EQ(info.strFriendlyName, "");
    EXPECT_EQ(info.bUsbDevice, FALSE);
    EXPECT_EQ(info.strDescription, "");
  }
}

// Where a port instance lies decides whether the walk takes it.
struct PlaceCase {
  const char* bus;
  const char* device;
  // Whether the walk is expected to produce an entry for this place.
  bool bTaken;
  // The USB flag the entry must carry when it is taken.
  BOOL bUsb;
};

class Win9xDevicePlace : public testing::TestWithParam<PlaceCase> {};

// Matching is exact and case-sensitive, as the table shows. "*pnp0501", "PNP0501", "*PNP05011" and
// "*PNP0502" are refused on an ordinary bus. Only "USBPORTS", spelled exactly, takes every device
// and flags it as USB. "usbports" still takes "*PNP0501", but as a plain port.
TEST_P(Win9xDevicePlace, TakesSerialIdsAnywhereAndEverythingOnUsbPorts) {
  const std::string device = std::string("Enum\\") + GetParam().bus + "\\" + GetParam().device;
  FakeRegistry registry;
  registry.String(device + "\\0000", "PORTNAME", "COM3");
  PortList list;
  EnumeratePortsWin9x(list, registry);

  ASSERT_EQ(list.size(), GetParam().bTaken ? 1u : 0u);
  // The walk chooses from the enumerated name alone, so a device it refuses is never opened.
  EXPECT_EQ(registry.WasOpened(device), GetParam().bTaken) << "a device that is not taken is never opened";
  if (GetParam().bTaken) {
    EXPECT_EQ(list[0].strPortName, "COM3");
    EXPECT_EQ(list[0].strDevicePath, "\\\\.\\COM3");
    EXPECT_EQ(list[0].bUsbDevice, GetParam().bUsb);
  }
  // The walk only reads: every handle is closed once and nothing is written.
  EXPECT_EQ(registry.OpenHandles(), 0);
  EXPECT_EQ(registry.BadCloses(), 0);
  EXPECT_EQ(registry.Writes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Win9xDevicePlace,
                         testing::Values(PlaceCase{"Root", "*PNP0500", true, FALSE},
                                         PlaceCase{"BIOS", "*PNP0501", true, FALSE},
                                         PlaceCase{"ISAPNP", "*pnp0501", false, FALSE},
                                         PlaceCase{"Root", "PNP0501", false, FALSE},
                                         PlaceCase{"Root", "*PNP05011", false, FALSE},
                                         PlaceCase{"Root", "*PNP0502", false, FALSE},
                                         PlaceCase{"USBPORTS", "FTDI_0403_6001", true, TRUE},
                                         PlaceCase{"USBPORTS", "*PNP0501", true, TRUE},
                                         PlaceCase{"usbports", "FTDI_0403_6001", false, FALSE},
                                         PlaceCase{"UsbPorts", "FTDI_0403_6001", false, FALSE},
                                         PlaceCase{"usbports", "*PNP0501", true, FALSE},
                                         PlaceCase{"USBPORTS2", "FTDI_0403_6001", false, FALSE}));

// FakeRegistry enumerates keys in creation order, so Root's ports come before USBPORTS. An
// instance without PORTNAME adds nothing, and a missing FRIENDLYNAME leaves the field empty.
// Printer fails the id check, and the SCSI device key has no instances to scan.
TEST(Win9xWay, ReadsPortAndFriendlyNamesInTreeOrder) {
  FakeRegistry registry;
  registry.String("Enum\\Root\\*PNP0500\\0000", "PORTNAME", "COM1")
      .String("Enum\\Root\\*PNP0500\\0000", "FRIENDLYNAME", "Communications Port (COM1)")
      .String("Enum\\Root\\*PNP0500\\0001", "DRIVER", "Ports\\0001")  // no PORTNAME: nothing
      .String("Enum\\Root\\*PNP0500\\0002", "PORTNAME", "COM2")       // no FRIENDLYNAME
      .String("Enum\\Root\\Printer\\0000", "PORTNAME", "LPT1")        // never opened
      .String("Enum\\USBPORTS\\PL2303\\0000", "PORTNAME", "COM4")
      .String("Enum\\USBPORTS\\PL2303\\0000", "FRIENDLYNAME", "USB-Serial Controller (COM4)")
      .Key("Enum\\SCSI\\*PNP0501");  // a device key without instances
  PortList list;
  EnumeratePortsWin9x(list, registry);

  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].strPortName, "COM1");
  EXPECT_EQ(list[0].strFriendlyName, "Communications Port (COM1)");
  EXPECT_EQ(list[1].strPortName, "COM2");
  EXPECT_EQ(list[1].strFriendlyName, "");
  EXPECT_EQ(list[2].strPortName, "COM4");
  EXPECT_EQ(list[2].strFriendlyName, "USB-Serial Controller (COM4)");
  EXPECT_EQ(list[2].bUsbDevice, TRUE);
  for (const SSerInfo& info : list) EXPECT_EQ(info.strDescription, "");
  EXPECT_FALSE(registry.WasOpened("Enum\\Root\\Printer"));
  EXPECT_EQ(registry.OpenHandles(), 0);
  EXPECT_EQ(registry.BadCloses(), 0);
}

// Port names are matched case-sensitively. The later COM1 on USBPORTS overwrites entry 0 in place,
// including the USB flag, and the second COM2 replaces COM2's friendly name. "com1" is a separate
// third entry.
TEST(Win9xWay, APortSeenTwiceKeepsItsPlaceAndTakesTheLaterFinding) {
  FakeRegistry registry;
  registry.String("Enum\\BIOS\\*PNP0501\\00", "PORTNAME", "COM1")
      .String("Enum\\BIOS\\*PNP0501\\00", "FRIENDLYNAME", "Communications Port (COM1)")
      .String("Enum\\BIOS\\*PNP0501\\01", "PORTNAME", "COM2")
      .String("Enum\\BIOS\\*PNP0501\\02", "PORTNAME", "COM2")  // same device key
      .String("Enum\\BIOS\\*PNP0501\\02", "FRIENDLYNAME", "Second (COM2)")
      .String("Enum\\BIOS\\*PNP0501\\03", "PORTNAME", "com1")  // differs only in case
      .String("Enum\\USBPORTS\\FTDI\\0000", "PORTNAME", "COM1")  // another bus, later
      .String("Enum\\USBPORTS\\FTDI\\0000", "FRIENDLYNAME", "USB Serial Port (COM1)");
  PortList list;
  EnumeratePortsWin9x(list, registry);

  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].strPortName, "COM1");
  EXPECT_EQ(list[0].strFriendlyName, "USB Serial Port (COM1)");
  EXPECT_EQ(list[0].bUsbDevice, TRUE);
  EXPECT_EQ(list[1].strPortName, "COM2");
  EXPECT_EQ(list[1].strFriendlyName, "Second (COM2)");
  EXPECT_EQ(list[2].strPortName, "com1");
  EXPECT_EQ(list[2].strDevicePath, "\\\\.\\com1");
  EXPECT_EQ(list[2].bUsbDevice, FALSE);
}

// A merge also hits entries that were in the list before the walk: the device path is rebuilt, the
// friendly name is set and the description is cleared.
TEST(Win9xWay, MergeOverwritesEveryMemberOfTheEarlierEntry) {
  FakeRegistry registry;
  registry.String("Enum\\USBPORTS\\FTDI\\0000", "PORTNAME", "COM5")
      .String("Enum\\USBPORTS\\FTDI\\0000", "FRIENDLYNAME", "USB Serial Port (COM5)");
  PortList list(1);
  list[0].strDevicePath = "elsewhere";
  list[0].strPortName = "COM5";
  list[0].strDescription = "old";
  EnumeratePortsWin9x(list, registry);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].strDevicePath, "\\\\.\\COM5");
  EXPECT_EQ(list[0].strFriendlyName, "USB Serial Port (COM5)");
  EXPECT_EQ(list[0].bUsbDevice, TRUE);
  EXPECT_EQ(list[0].strDescription, "");
}

// A name of 128 characters does not fit the 128-byte buffer: its level ends there.
enum class Level { Bus, Device, Instance };

class Win9xLongKeyName : public testing::TestWithParam<Level> {};

// 127 characters plus a terminator fill the 128-byte buffer exactly, and 128 do not fit. Bus case:
// the long bus ends the bus level, so Root is never reached and only COM1 is listed. Device case:
// FTDI after the long name is hidden, but the Root bus is still walked (COM4). Instance case: 0002
// is hidden, but *PNP0500 is still walked (COM4).
TEST_P(Win9xLongKeyName, EndsItsLevelAndHidesTheKeysAfterIt) {
  const std::string tooLong(128, 'K');
  const std::string longest(127, 'L');
  FakeRegistry registry;
  switch (GetParam()) {
    case Level::Bus:
      registry.String("Enum\\" + longest + "\\*PNP0501\\0", "PORTNAME", "COM1")
          .String("Enum\\" + tooLong + "\\*PNP0501\\0", "PORTNAME", "COM2")
          .String("Enum\\Root\\*PNP0501\\0", "PORTNAME", "COM3");
      break;
    case Level::Device:
      registry.String("Enum\\USBPORTS\\" + longest + "\\0", "PORTNAME", "COM1")
          .String("Enum\\USBPORTS\\" + tooLong + "\\0", "PORTNAME", "COM2")
          .String("Enum\\USBPORTS\\FTDI\\0", "PORTNAME", "COM3")
          .String("Enum\\Root\\*PNP0501\\0", "PORTNAME", "COM4");  // the next bus is still walked
      break;
    case Level::Instance:
      registry.String("Enum\\Root\\*PNP0501\\" + longest, "PORTNAME", "COM1")
          .String("Enum\\Root\\*PNP0501\\" + tooLong, "PORTNAME", "COM2")
          .String("Enum\\Root\\*PNP0501\\0002", "PORTNAME", "COM3")
          .String("Enum\\Root\\*PNP0500\\0000", "PORTNAME", "COM4");  // the next device is still walked
      break;
  }
  PortList list;
  EnumeratePortsWin9x(list, registry);
  std::vector<std::string> ports;
  for (const SSerInfo& info : list) ports.push_back(info.strPortName);
  const std::vector<std::string> expected =
      GetParam() == Level::Bus ? std::vector<std::string>{"COM1"} : std::vector<std::string>{"COM1", "COM4"};
  EXPECT_EQ(ports, expected);
  EXPECT_EQ(registry.OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, Win9xLongKeyName, testing::Values(Level::Bus, Level::Device, Level::Instance));

// Instance 0 needs exactly 128 bytes and fits, and instance 1 needs 129 and is skipped. Instance 2
// holds 128 raw bytes with no zero and is taken whole. Instance 3's oversized FRIENDLYNAME leaves
// its port listed with an empty friendly name, and instance 4's text stops at the embedded zero.
// That gives four entries.
TEST(Win9xWay, ValuesAreReadIntoA128ByteBuffer) {
  const std::string base = "Enum\\Root\\*PNP0501\\";
  const std::string name127(127, 'N');
  FakeRegistry registry;
  registry.String(base + "0", "PORTNAME", name127)                   // 128 bytes with its terminator
      .String(base + "1", "PORTNAME", std::string(128, 'X'))         // 129 bytes: skipped
      .Value(base + "2", "PORTNAME", std::string(128, 'R'))          // fills the buffer, no terminator
      .String(base + "3", "PORTNAME", "COM3")
      .String(base + "3", "FRIENDLYNAME", std::string(128, 'F'))     // too long: stays empty
      .Value(base + "4", "PORTNAME", std::string("COM4\0junk", 9));  // text ends at the first zero
  PortList list;
  EnumeratePortsWin9x(list, registry);

  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].strPortName, name127);
  EXPECT_EQ(list[1].strPortName, std::string(128, 'R'));
  EXPECT_EQ(list[2].strPortName, "COM3");
  EXPECT_EQ(list[2].strFriendlyName, "");
  EXPECT_EQ(list[3].strPortName, "COM4");
  EXPECT_EQ(list[3].strDevicePath, "\\\\.\\COM4");
}

struct OpenFailureCase {
  const char* denied;  // the key that cannot be opened; empty: there is no Enum key
  const char* text;
  // The list's size after the throw: entries found before the failure are kept.
  std::size_t entriesKept;
};

class Win9xOpenFailure : public testing::TestWithParam<OpenFailureCase> {};

// The walk reports an unopenable key by throwing a std::string, and every handle it opened must be
// closed before the throw leaves.
TEST_P(Win9xOpenFailure, ThrowsItsTextWithEveryKeyClosed) {
  FakeRegistry registry;
  if (*GetParam().denied != '\0') {
    registry.String("Enum\\BIOS\\*PNP0501\\00", "PORTNAME", "COM1")
        .String("Enum\\Root\\*PNP0500\\0000", "PORTNAME", "COM2")
        .String("Enum\\Root\\*PNP0500\\0001", "PORTNAME", "COM3")
        .String("Enum\\Root\\*PNP0501\\0000", "PORTNAME", "COM4")
        .DenyOpen(GetParam().denied);
  } else {
    // A key named Enum that is not directly under HKLM does not count, so opening HKLM\Enum fails.
    registry.String("Config\\0001\\Enum", "PORTNAME", "COM9");
  }
  PortList list;
  try {
    EnumeratePortsWin9x(list, registry);
    FAIL() << "no text thrown";
  } catch (const std::string& text) {
    EXPECT_EQ(text, GetParam().text);
    EXPECT_EQ(registry.OpenHandles(), 0) << "keys left open when the text left";
  }
  EXPECT_EQ(registry.BadCloses(), 0);
  EXPECT_EQ(list.size(), GetParam().entriesKept);
}

// Trace of the kept counts. Denying Root keeps BIOS's COM1 (1). Denying Root\*PNP0501 comes after
// *PNP0500, created earlier, has given COM2 and COM3 (3). Denying instance 0001 keeps COM1 and
// COM2 (2), and that text shortens the middle of the path to "...".
INSTANTIATE_TEST_SUITE_P(
    Table, Win9xOpenFailure,
    testing::Values(OpenFailureCase{"", "Could not read from HKLM\\Enum", 0},
                    OpenFailureCase{"Enum", "Could not read from HKLM\\Enum", 0},
                    OpenFailureCase{"Enum\\Root", "Could not read from HKLM\\Enum\\Root", 1},
                    OpenFailureCase{"Enum\\Root\\*PNP0501", "Could not read from HKLM\\Enum\\Root\\*PNP0501", 3},
                    OpenFailureCase{"Enum\\Root\\*PNP0500\\0001", "Could not read from HKLM\\Enum\\...\\0001", 2}));

// ScanPortInstances takes the USB flag from its caller and leaves the caller's key open, so the
// test must close it.
TEST(ScanPortInstances, WorksOnAKeyTheCallerOpened) {
  FakeRegistry registry;
  registry.String("Enum\\USBPORTS\\X\\0", "PORTNAME", "COM8");
  HKEY hDevice = nullptr;
  ASSERT_EQ(registry.OpenKey(HKEY_LOCAL_MACHINE, "Enum\\USBPORTS\\X", KEY_READ, &hDevice), ERROR_SUCCESS);
  PortList list;
  ScanPortInstances(hDevice, FALSE, list, registry);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bUsbDevice, FALSE) << "the flag is the caller's, not the bus name's";
  EXPECT_EQ(registry.OpenHandles(), 1) << "the caller's key stays open";
  registry.CloseKey(hDevice);
}

}  // namespace
