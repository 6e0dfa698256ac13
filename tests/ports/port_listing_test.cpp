// The text lines of the command line's port listing.
#include <gtest/gtest.h>

#include "ports/port_listing.h"

namespace {

TEST(FormatPortList, SaysSoWhenThereAreNoPorts) {
  // An empty list still gives one line, so the listing never prints nothing.
  EXPECT_EQ(FormatPortList({}), std::vector<std::string>{"no serial ports found"});
}

TEST(FormatPortList, OneAlignedLinePerPort) {
  PortList list(2);
  list[0].strDevicePath = "/dev/ttyS1";
  list[0].strFriendlyName = "ttyS1";
  list[0].strDescription = "ttyS1";
  list[1].strDevicePath = "/dev/ttyUSB0";
  list[1].strFriendlyName = "FT232R USB UART (ttyUSB0)";
  list[1].strDescription = "FT232R USB UART";
  list[1].bUsbDevice = TRUE;
  // Each column is as wide as its longest text plus two spaces: the paths are 10 and 12 characters
  // long, so "/dev/ttyS1" is followed by four spaces. The last column is not padded.
  const std::vector<std::string> expected{
      "/dev/ttyS1    ttyS1                      ttyS1            not USB",
      "/dev/ttyUSB0  FT232R USB UART (ttyUSB0)  FT232R USB UART  USB",
  };
  EXPECT_EQ(FormatPortList(list), expected);
}

TEST(FormatPortList, EmptyTextsKeepTheColumns) {
  PortList list(2);
  list[0].strDevicePath = "\\\\.\\COM1";
  list[1].strDevicePath = "\\\\.\\COM10";
  list[1].strFriendlyName = "COM10";
  // A column whose texts are all empty takes no width at all. The 8-character \\.\COM1 gets 3
  // spaces to fill the path column's 11, then 7 blanks for the name column, and "not USB" follows
  // at once.
  const std::vector<std::string> expected{
      "\\\\.\\COM1          not USB",
      "\\\\.\\COM10  COM10  not USB",
  };
  EXPECT_EQ(FormatPortList(list), expected);
}

}  // namespace
