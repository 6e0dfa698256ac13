// The completion pass: names filled in, descriptions shortened, unopenable ports dropped.
#include <gtest/gtest.h>

#include "ports/discovery.h"
#include "ports/fakes.h"

namespace {

// Builds an entry with only the four given text fields set; an empty string stands for a field
// discovery did not fill.
SSerInfo Entry(const std::string& path, const std::string& port, const std::string& friendly = "",
               const std::string& description = "") {
  SSerInfo info;
  info.strDevicePath = path;
  info.strPortName = port;
  info.strFriendlyName = friendly;
  info.strDescription = description;
  return info;
}

// One table row: the friendly name handed to the pass and the description the pass is expected to
// leave.
struct DescriptionCase {
  const char* friendly;
  const char* description;
};

class DescriptionFromFriendlyName : public testing::TestWithParam<DescriptionCase> {};

// Probing is off and the description starts empty, so in every row the description is derived from
// the friendly name alone. The friendly name itself must come back unchanged.
TEST_P(DescriptionFromFriendlyName, IsCutOnlyBeforeATrailingParenthesis) {
  PortList list{Entry("\\\\.\\COM1", "COM1", GetParam().friendly)};
  FakeProbe probe;
  CompletePortList(list, FALSE, probe);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].strFriendlyName, GetParam().friendly);
  EXPECT_EQ(list[0].strDescription, GetParam().description);
}

// The rows require a cut only when the friendly name ends in ")", its first ")" is that last
// character, and " (" appears after the first position. The cut is made before the first " (", so
// "Port  (COM3)" keeps one trailing space.
INSTANTIATE_TEST_SUITE_P(
    Table, DescriptionFromFriendlyName,
    testing::Values(DescriptionCase{"Communications Port (COM1)", "Communications Port"},
                    DescriptionCase{"USB Serial Port (COM5)", "USB Serial Port"},
                    DescriptionCase{"(COM1)", "(COM1)"},                   // no " ("
                    DescriptionCase{" (COM1)", " (COM1)"},                 // " (" at the start
                    DescriptionCase{"Port (A) (COM3)", "Port (A) (COM3)"},  // first ")" not last
                    DescriptionCase{"Port (COM3) ", "Port (COM3) "},        // ")" not last
                    DescriptionCase{"A (", "A ("},                          // no ")" at all
                    DescriptionCase{"A)", "A)"},                            // ")" last, no " ("
                    DescriptionCase{"A ()", "A"},
                    DescriptionCase{"Port (COM3) (x)", "Port (COM3) (x)"},  // first ")" is inner
                    DescriptionCase{"Port  (COM3)", "Port "}));             // cut at the first " ("

// An entry with a port name gets that name as friendly name and description. An entry whose
// friendly name and description are both set keeps them, even when they disagree. An entry with
// neither stays blank and is not dropped.
TEST(CompletePortList, FillsOnlyWhatIsEmpty) {
  PortList list{Entry("\\\\.\\COM2", "COM2"),                                      // NT way
                Entry("\\\\?\\acpi#pnp0501", "", "Communications Port (COM1)", "Kommunikationsanschluss"),
                Entry("\\\\?\\usb#vid", "", "", "")};                              // knows nothing
  FakeProbe probe;
  CompletePortList(list, FALSE, probe);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].strFriendlyName, "COM2");
  EXPECT_EQ(list[0].strDescription, "COM2");
  EXPECT_EQ(list[1].strPortName, "");
  EXPECT_EQ(list[1].strFriendlyName, "Communications Port (COM1)");
  EXPECT_EQ(list[1].strDescription, "Kommunikationsanschluss");
  EXPECT_EQ(list[2].strFriendlyName, "");
  EXPECT_EQ(list[2].strDescription, "");
  EXPECT_TRUE(probe.probed.empty()) << "probing was off";
}

// With probing on, the busy COM2, COM3 and COM6 are removed. This covers two removals in a row and
// the last entry. COM4, right after the removed pair, must still be filled in.
TEST(CompletePortList, ProbeDropsAdjacentUnopenablePortsAndStillCompletesTheNext) {
  PortList list;
  for (const char* port : {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}) {
    list.push_back(Entry(std::string("\\\\.\\") + port, port));
  }
  FakeProbe probe;
  probe.busy = {"\\\\.\\COM2", "\\\\.\\COM3", "\\\\.\\COM6"};
  CompletePortList(list, TRUE, probe);

  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].strPortName, "COM1");
  EXPECT_EQ(list[1].strPortName, "COM4");
  EXPECT_EQ(list[1].strFriendlyName, "COM4");
  EXPECT_EQ(list[1].strDescription, "COM4");
  EXPECT_EQ(list[2].strPortName, "COM5");
  EXPECT_EQ(list[2].strDescription, "COM5");
  EXPECT_EQ(probe.probed.size(), 6u) << "every entry probed exactly once";
}

// When every entry is busy, the pass leaves an empty list rather than failing.
TEST(CompletePortList, ProbeCanEmptyTheList) {
  PortList list{Entry("\\\\.\\COM1", "COM1"), Entry("\\\\.\\COM2", "COM2")};
  FakeProbe probe;
  probe.busy = {"\\\\.\\COM1", "\\\\.\\COM2"};
  CompletePortList(list, TRUE, probe);
  EXPECT_TRUE(list.empty());
}

}  // namespace
