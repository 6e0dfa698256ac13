// The Windows driver: the version picks the way, the list starts empty, failures pass through.
#include <gtest/gtest.h>

#include "ports/discovery.h"
#include "ports/fake_registry.h"
#include "ports/fake_setupapi.h"
#include "ports/fakes.h"

namespace {

// The three ways the driver can choose, named for the source each reads.
enum class Way { SetupApi, Nt, Win9x };

// Each way finds something the others cannot, so the list tells which one ran.
struct Machine {
  FakeVersion version;
  // A single SetupApi device interface whose entry carries no port name, and completion leaves it
  // without one.
  FakeSetupApi setupApi{{{"\\\\?\\acpi#pnp0501#1", "Communications Port (COM1)", "Communications Port", "ACPI"}}};
  FakeRegistry registry;
  FakeProbe probe;
  // Gives the Win9x way one USBPORTS device with port name COM5 and a friendly name ending in "
  // (COM5)".
  Machine() {
    registry.String("Enum\\USBPORTS\\FTDI\\0000", "PORTNAME", "COM5")
        .String("Enum\\USBPORTS\\FTDI\\0000", "FRIENDLYNAME", "USB Serial Port (COM5)");
  }
  // Called again before each EnumeratePorts call, so that each call sees the fakes as the test has
  // just set them.
  ports::WindowsPortSources Sources() { return {version, setupApi, registry, probe}; }
};

// Tells the way from the shape of the list. Sixteen entries mean the NT way, one COM5 entry the
// Win9x way, and one nameless entry the SetupApi way. Any other shape fails the test, and Nt is
// returned only so the function has a value.
Way WayOf(const PortList& list) {
  if (list.size() == 16) return Way::Nt;
  if (list.size() == 1 && list[0].strPortName == "COM5") return Way::Win9x;
  if (list.size() == 1 && list[0].strPortName.empty()) return Way::SetupApi;
  ADD_FAILURE() << "no way recognised from " << list.size() << " entries";
  return Way::Nt;
}

struct VersionCase {
  DWORD major;
  DWORD platformId;
  Way way;
};

class WayByVersion : public testing::TestWithParam<VersionCase> {};

// Only the version fields change between rows, so the way chosen alone decides the list.
TEST_P(WayByVersion, MajorVersionFirstThenPlatform) {
  Machine machine;
  machine.version.major = GetParam().major;
  machine.version.platformId = GetParam().platformId;
  PortList list;
  EnumeratePorts(list, FALSE, machine.Sources());
  EXPECT_EQ(WayOf(list), GetParam().way);
}

// The rows require major 5 and above to choose SetupApi whatever the platform id. For major 3 or
// 4, the platform id picks the NT way for 2 and the Win9x way for 1 or 0.
INSTANTIATE_TEST_SUITE_P(Table, WayByVersion,
                         testing::Values(VersionCase{5, 2, Way::SetupApi}, VersionCase{6, 2, Way::SetupApi},
                                         VersionCase{10, 2, Way::SetupApi}, VersionCase{5, 1, Way::SetupApi},
                                         VersionCase{4, 2, Way::Nt}, VersionCase{3, 2, Way::Nt},
                                         VersionCase{4, 1, Way::Win9x}, VersionCase{4, 0, Way::Win9x}));

// One list is reused across three calls. This shows that each call replaces the list's content and
// that each way's entries go through completion.
TEST(EnumeratePorts, CompletesWhatEachWayLeftEmpty) {
  Machine machine;
  PortList list;
  EnumeratePorts(list, FALSE, machine.Sources());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].strPortName, "");
  EXPECT_EQ(list[0].strFriendlyName, "Communications Port (COM1)");
  EXPECT_EQ(list[0].strDescription, "Communications Port");

  // Major 4 with the platform id unchanged gives the NT way. Its 16 entries have port names only,
  // so both other fields take the port name.
  machine.version.major = 4;
  EnumeratePorts(list, FALSE, machine.Sources());
  ASSERT_EQ(list.size(), 16u);
  for (const SSerInfo& info : list) {
    EXPECT_EQ(info.strFriendlyName, info.strPortName);
    EXPECT_EQ(info.strDescription, info.strPortName);
  }

  // Platform id 1 switches to the Win9x way. Its description equals the friendly name cut before "
  // (COM5)".
  machine.version.platformId = 1;
  EnumeratePorts(list, FALSE, machine.Sources());
  ASSERT_EQ(list.size(), 1u) << "the earlier entries were discarded";
  EXPECT_EQ(list[0].strDescription, "USB Serial Port");
  EXPECT_TRUE(machine.probe.probed.empty());
}

// On the NT way, every COM path from 1 to 16 is busy except COM3 and COM5, so probing keeps only
// those two, in order.
TEST(EnumeratePorts, ProbesWhenAskedTo) {
  Machine machine;
  machine.version.major = 4;
  machine.probe.busy = {"\\\\.\\COM1", "\\\\.\\COM2", "\\\\.\\COM4"};
  for (int n = 6; n <= 16; ++n) machine.probe.busy.insert("\\\\.\\COM" + std::to_string(n));
  PortList list;
  EnumeratePorts(list, TRUE, machine.Sources());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].strFriendlyName, "COM3");
  EXPECT_EQ(list[1].strFriendlyName, "COM5");
}

// A failed version query empties the three-entry list and throws the error as text with the code
// in lowercase hex. It reaches neither a way nor the probe.
TEST(EnumeratePorts, VersionFailureLeavesTheListEmpty) {
  Machine machine;
  machine.version.bOk = false;
  machine.version.error = 0x7f;
  PortList list(3);
  try {
    EnumeratePorts(list, TRUE, machine.Sources());
    FAIL() << "no text thrown";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "Could not get OS version. (err=7f)");
  }
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(machine.probe.probed.empty());
}

// The Win9x way fails while reading a bus after USBPORTS. The COM5 entry already found stays
// uncompleted, nothing is probed, and every registry key that was opened has been closed.
TEST(EnumeratePorts, AWayFailurePassesThroughWithItsEntriesUncompleted) {
  Machine machine;
  machine.version.major = 4;
  machine.version.platformId = 1;
  machine.registry.DenyOpen("Enum\\Root");  // a bus after USBPORTS
  PortList list;
  try {
    EnumeratePorts(list, TRUE, machine.Sources());
    FAIL() << "no text thrown";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "Could not read from HKLM\\Enum\\Root");
  }
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].strDescription, "") << "the completion pass did not run";
  EXPECT_TRUE(machine.probe.probed.empty());
  EXPECT_EQ(machine.registry.OpenHandles(), 0);

  // When the SetupApi way fails partway, the entry found before the failure stays, again without
  // completion or probing.
  machine.version.major = 5;
  machine.setupApi.enumErrorAt = {{1, 0x3e6}};
  try {
    EnumeratePorts(list, TRUE, machine.Sources());
    FAIL() << "no text thrown";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "SetupDiEnumDeviceInterfaces failed. (err=3e6)");
  }
  ASSERT_EQ(list.size(), 1u) << "the entry before the failure stays";
  EXPECT_EQ(list[0].strDevicePath, "\\\\?\\acpi#pnp0501#1");
  EXPECT_TRUE(machine.probe.probed.empty()) << "nor is it probed";
}

}  // namespace
