// The USB adapter behind a Windows port, from the shapes of id its drivers give.
#include <gtest/gtest.h>

#include <algorithm>

#include "ports/port_identity.h"
#include "ports/port_order.h"
#include "ports/windows_adapter.h"

namespace {

struct IdCase {
  const char* what;
  const char* hardwareId;
  const char* instanceId;
  const char* vendor;
  const char* product;
  const char* serial;
};

class AdapterIds : public testing::TestWithParam<IdCase> {};

TEST_P(AdapterIds, ReadFromTheHardwareAndInstanceIds) {
  SAdapterInfo adapter;
  ReadAdapterIds(GetParam().hardwareId, GetParam().instanceId, &adapter);
  EXPECT_EQ(adapter.strVendorId, GetParam().vendor);
  EXPECT_EQ(adapter.strProductId, GetParam().product);
  EXPECT_EQ(adapter.strSerial, GetParam().serial);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdapterIds,
    testing::Values(
        // FTDI's bus driver: the serial number with the channel's letter appended.
        IdCase{"ftdi", "FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "0403",
               "6001", "A50285BI"},
        IdCase{"ftdi second channel", "FTDIBUS\\COMPORT&VID_0403&PID_6010", "FTDIBUS\\VID_0403+PID_6010+FT4XYZB\\0000",
               "0403", "6010", "FT4XYZ"},
        // Windows' own CDC driver and vendors' drivers on the USB bus: the serial number is the
        // last part, unless Windows made one up ('&' in it).
        IdCase{"cdc", "USB\\VID_2341&PID_0043&REV_0001", "USB\\VID_2341&PID_0043\\75735323", "2341", "0043", "75735323"},
        IdCase{"no serial", "USB\\VID_10C4&PID_EA60&REV_0100", "USB\\VID_10C4&PID_EA60\\6&2F3A1B&0&4", "10c4", "ea60",
               ""},
        IdCase{"interface of a composite device", "USB\\VID_0403&PID_6001&MI_00",
               "USB\\VID_0403&PID_6001&MI_00\\7&1A2B&0&0000", "0403", "6001", ""},
        IdCase{"ids only in the instance", "", "FTDIBUS\\VID_0403+PID_6015+DN01ABCDA\\0000", "0403", "6015",
               "DN01ABCD"},
        IdCase{"lower-case keys", "usb\\vid_067b&pid_2303", "", "067b", "2303", ""},
        // Nothing of USB, or ids that are not four hex digits.
        IdCase{"on-board port", "ACPI\\PNP0501", "ACPI\\PNP0501\\1", "", "", ""},
        IdCase{"root-enumerated", "", "ROOT\\PORTS\\0000", "", "", ""},
        IdCase{"five digits", "USB\\VID_04031&PID_6001", "", "", "", ""},
        IdCase{"not hex", "USB\\VID_04G3&PID_6001", "", "", "", ""},
        IdCase{"cut short", "USB\\VID_04", "", "", "", ""}),
    [](const testing::TestParamInfo<IdCase>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(AdapterLocation, OnlyAHubSocketIsOne) {
  EXPECT_TRUE(IsHubLocation("Port_#0004.Hub_#0006"));
  EXPECT_FALSE(IsHubLocation("USB Serial Converter"));
  EXPECT_FALSE(IsHubLocation("PCI bus 0, device 22, function 3"));
  EXPECT_FALSE(IsHubLocation(""));
}

// What -l shows of an adapter: its ids, socket and latency timer, and the advice only above 2 ms.
TEST(AdapterListing, ShowsTheSocketAndWarnsOfASlowLatencyTimer) {
  SSerInfo slow;
  slow.strDevicePath = "\\\\.\\COM5";
  slow.strPortName = "COM5";
  slow.strFriendlyName = "USB Serial Port (COM5)";
  slow.bUsbDevice = TRUE;
  slow.adapter = {"0403", "6001", "A50285BI", "Port_#0004.Hub_#0006", "FTDI", "FTSER2K", 16};
  SSerInfo fast = slow;
  fast.adapter.nLatencyTimerMs = 2;
  SSerInfo unknown = slow;
  unknown.adapter.nLatencyTimerMs = -1;

  const std::vector<std::string> lines = IdentityDetails(IdentityOf(slow));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "    0403:6001 FTDI, serial A50285BI, driver FTSER2K");
  EXPECT_EQ(lines[1], "    at Port_#0004.Hub_#0006");
  EXPECT_EQ(lines[2].rfind("    latency timer 16 ms; warning: ", 0), 0u) << lines[2];
  for (const char* words : {"Device Manager", "\"USB Serial Port (COM5)\"", "Port Settings", "Advanced"})
    EXPECT_NE(lines[2].find(words), std::string::npos) << words;

  EXPECT_EQ(IdentityDetails(IdentityOf(fast)).back(), "    latency timer 2 ms");
  EXPECT_TRUE(LatencyAdvice(fast).empty());
  EXPECT_TRUE(LatencyAdvice(unknown).empty());
  EXPECT_EQ(IdentityDetails(IdentityOf(unknown)).size(), 2u);

  const std::string json = FormatIdentitiesJson({IdentityOf(slow), IdentityOf(unknown)})[0];
  EXPECT_NE(json.find("\"location\":\"Port_#0004.Hub_#0006\",\"latency_timer_ms\":16"), std::string::npos) << json;
  EXPECT_NE(FormatIdentitiesJson({IdentityOf(unknown)})[0].find("\"latency_timer_ms\":null"), std::string::npos);
}

// Where norq sorts ports (a pattern's matches, Linux's tty names) COM2 comes before COM10.
TEST(PortOrder, NumbersCountByTheirValue) {
  std::vector<std::string> names{"COM10", "COM2", "/dev/ttyUSB10", "COM1", "/dev/ttyUSB2", "COM02"};
  std::sort(names.begin(), names.end(), NaturalPortNameLess);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyUSB2", "/dev/ttyUSB10", "COM1", "COM02", "COM2", "COM10"}));
}

}  // namespace
