// The identity of USB serial ports, from a sysfs tree and a /dev tree built by the test: ids,
// strings and driver of an FTDI adapter and of a CDC modem, none for a plain UART, and the
// stable by-id names, in both forms of the listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ports/linux_ports.h"
#include "ports/usb_identity.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A machine with an FTDI adapter (ttyUSB0, driver on the port), a CDC modem (ttyACM0, driver on
// the interface, no serial number) and an on-board UART (ttyS1).
struct FakeMachine {
  explicit FakeMachine(const fs::path& root) : sys(root / "sys"), dev(root / "dev") {
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
    WriteFile(usb / "idVendor", "1d6b\n");
    const fs::path ftdi = usb / "1-2";
    WriteFile(ftdi / "idVendor", "0403\n");
    WriteFile(ftdi / "idProduct", "6001\n");
    WriteFile(ftdi / "manufacturer", "FTDI\n");
    WriteFile(ftdi / "product", "FT232R USB UART\n");
    WriteFile(ftdi / "serial", "A10K3Z9Q\n");
    Tty(ftdi / "1-2:1.0/ttyUSB0", "ttyUSB0", ftdi / "1-2:1.0/ttyUSB0", "bus/usb-serial/drivers/ftdi_sio");
    const fs::path acm = usb / "1-3";
    WriteFile(acm / "idVendor", "2341\n");
    WriteFile(acm / "idProduct", "0043\n");
    WriteFile(acm / "manufacturer", "Arduino \"LLC\"\n");
    Tty(acm / "1-3:1.0", "ttyACM0", acm / "1-3:1.0", "bus/usb/drivers/cdc_acm");
    Tty(sys / "devices/platform/serial8250", "ttyS1", sys / "devices/platform/serial8250", "bus/platform/drivers/serial8250");
    WriteFile(sys / "class/tty/ttyS1/type", "4\n");
    fs::create_directories(dev / "serial/by-id");
    for (const char* name : {"ttyUSB0", "ttyACM0", "ttyS1"}) WriteFile(dev / name, "");
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0");
    fs::create_symlink("../../ttyACM0", dev / "serial/by-id/usb-Arduino_LLC_0043-if00");
  }
  // class/tty/<name> with its device link, the device's driver link.
  void Tty(const fs::path& device, const std::string& name, const fs::path& driverOwner, const std::string& driver) {
    const fs::path entry = sys / "class/tty" / name;
    fs::create_directories(entry);
    fs::create_directories(device);
    fs::create_directories(driverOwner);
    fs::create_directory_symlink(device, entry / "device");
    fs::create_directories(sys / driver);
    fs::create_directory_symlink(sys / driver, driverOwner / "driver");
  }
  LinuxPortTree Tree() const { return {sys.string(), dev.string()}; }
  fs::path sys, dev;
};

}  // namespace

TEST(UsbIdentity, FromAFakeSysfsTree) {
  TempDir dir;
  FakeMachine machine(dir.Path());
  PortList list;
  EnumeratePortsLinux(list, machine.Tree());
  ASSERT_EQ(list.size(), 3u);
  std::vector<SPortIdentity> ports;
  for (const SSerInfo& info : list) ports.push_back(IdentifyPort(info, machine.Tree()));
  const std::string dev = machine.dev.string();

  // ttyACM0, ttyS1, ttyUSB0 in the discovery's order.
  EXPECT_EQ(ports[0].strVendorId, "2341");
  EXPECT_EQ(ports[0].strProductId, "0043");
  EXPECT_EQ(ports[0].strSerial, "");
  EXPECT_EQ(ports[0].strDriver, "cdc_acm");
  EXPECT_EQ(ports[0].stableNames, std::vector<std::string>{dev + "/serial/by-id/usb-Arduino_LLC_0043-if00"});
  EXPECT_FALSE(ports[1].bUsb);
  EXPECT_EQ(ports[1].strVendorId, "");
  EXPECT_EQ(ports[1].strDriver, "serial8250");
  EXPECT_TRUE(ports[1].stableNames.empty());
  EXPECT_TRUE(ports[2].bUsb);
  EXPECT_EQ(ports[2].strManufacturer, "FTDI");
  EXPECT_EQ(ports[2].strProduct, "FT232R USB UART");
  EXPECT_EQ(ports[2].strSerial, "A10K3Z9Q");
  EXPECT_EQ(ports[2].strDriver, "ftdi_sio");

  const std::vector<std::string> json = FormatIdentitiesJson(ports);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[2], "{\"device\":\"" + dev + "/ttyUSB0\",\"name\":\"ttyUSB0\",\"friendly_name\":\"FT232R USB UART "
                     "(ttyUSB0)\",\"usb\":true,\"vendor_id\":\"0403\",\"product_id\":\"6001\",\"manufacturer\":"
                     "\"FTDI\",\"product\":\"FT232R USB UART\",\"serial\":\"A10K3Z9Q\",\"driver\":\"ftdi_sio\","
                     "\"location\":\"\",\"latency_timer_ms\":null,\"by_id\":[\"" + dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0\"]}");
  EXPECT_NE(json[0].find("\"manufacturer\":\"Arduino \\\"LLC\\\"\""), std::string::npos) << json[0];
  EXPECT_NE(json[1].find("\"usb\":false,\"vendor_id\":\"\""), std::string::npos) << json[1];

  const std::vector<std::string> text = FormatIdentities(ports);
  const std::vector<std::string> expected = {
      dev + "/ttyACM0  " + std::string(27, ' ') + "USB",
      "    2341:0043 Arduino \"LLC\", driver cdc_acm",
      "    " + dev + "/serial/by-id/usb-Arduino_LLC_0043-if00",
      dev + "/ttyS1    " + std::string(27, ' ') + "not USB",
      dev + "/ttyUSB0  FT232R USB UART (ttyUSB0)  USB",
      "    0403:6001 FTDI FT232R USB UART, serial A10K3Z9Q, driver ftdi_sio",
      "    " + dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0",
  };
  EXPECT_EQ(text, expected);

  EXPECT_TRUE(SameDevice(dev + "/serial/by-id/usb-Arduino_LLC_0043-if00", dev + "/ttyACM0"));
  EXPECT_FALSE(SameDevice(dev + "/serial/by-id/usb-Arduino_LLC_0043-if00", dev + "/ttyUSB0"));
  EXPECT_FALSE(SameDevice(dev + "/no-such", dev + "/also-not"));
}

// A port with several stable names (one adapter seen through several by-id links, as a
// multi-interface device or a udev rule of the user's makes): they come in name order, in the
// identity, the listing and the JSON alike, whatever order the folder gives them in, so that a
// script taking the first one takes the same one every time.
TEST(UsbIdentity, SeveralStableNamesOfOnePortComeInNameOrder) {
  TempDir dir;
  FakeMachine machine(dir.Path());
  const fs::path byId = machine.dev / "serial/by-id";
  // Made neither in name order nor in its reverse.
  const std::vector<std::string> made = {"usb-FTDI_C-if00-port0", "usb-FTDI_E-if00-port0", "usb-FTDI_A-if00-port0",
                                         "usb-FTDI_D-if00-port0", "usb-FTDI_B-if00-port0"};
  for (const std::string& name : made) fs::create_symlink("../../ttyUSB0", byId / name);
  PortList list;
  EnumeratePortsLinux(list, machine.Tree());
  ASSERT_EQ(list.size(), 3u);
  const SPortIdentity port = IdentifyPort(list[2], machine.Tree());
  ASSERT_EQ(port.strPortName, "ttyUSB0");

  std::vector<std::string> expected;
  for (const char* name : {"usb-FTDI_A-if00-port0", "usb-FTDI_B-if00-port0", "usb-FTDI_C-if00-port0",
                           "usb-FTDI_D-if00-port0", "usb-FTDI_E-if00-port0",
                           "usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0"})
    expected.push_back((byId / name).string());
  EXPECT_EQ(port.stableNames, expected);

  const std::vector<std::string> text = FormatIdentities({port});
  ASSERT_GE(text.size(), expected.size());
  const std::vector<std::string> listed(text.end() - static_cast<long>(expected.size()), text.end());
  std::vector<std::string> indented;
  for (const std::string& name : expected) indented.push_back("    " + name);
  EXPECT_EQ(listed, indented);

  std::string byIdJson = "\"by_id\":[";
  for (size_t i = 0; i < expected.size(); ++i) byIdJson += (i ? ",\"" : "\"") + expected[i] + "\"";
  EXPECT_NE(FormatIdentitiesJson({port}).at(0).find(byIdJson + "]"), std::string::npos) << FormatIdentitiesJson({port})[0];
}
