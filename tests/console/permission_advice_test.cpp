// What a user is told when a port will not open: the advice must fit the device's owner, group
// and mode and the user's groups, now and in the group database, or it sends them the wrong way.
#include <gtest/gtest.h>

#include "app/console/permission_advice.h"

namespace {

constexpr unsigned kAnn = 1000, kBob = 1001, kDialout = 20, kUucp = 14, kAnnGroup = 1000;

}  // namespace

// Each case fixes the device's owner, group and mode and the user's two group lists, then names
// texts the advice must contain and texts it must not. The pair "added with usermod, not logged in
// again" shows the split: dialout is in the database but not in the login, so the advice must say
// to log out and in or use newgrp, and must not suggest usermod.
TEST(PermissionAdvice, FitsOwnerGroupModeAndMembership) {
  struct Case {
    const char* name;
    unsigned ownerUid;
    const char* ownerName;
    unsigned gid;
    const char* groupName;
    unsigned mode;
    // login is the group list of the running session, database the list the user would get at the
    // next login; the cases where only the database holds dialout are the ones expecting "you are
    // in dialout".
    std::vector<unsigned> login, database;
    // Substrings searched with find, so a case passes however the rest of the sentence is worded.
    std::vector<const char*> says;
    std::vector<const char*> never;
  } cases[] = {
      {"Debian's usual port, user not in dialout", 0, "root", kDialout, "dialout", 0660, {kAnnGroup}, {kAnnGroup},
       {"(crw-rw---- root dialout)", "add yourself to the dialout group (sudo usermod -aG dialout $USER), log out and in"},
       {"newgrp"}},
      {"added with usermod, not logged in again", 0, "root", kDialout, "dialout", 0660, {kAnnGroup},
       {kAnnGroup, kDialout},
       {"you are in dialout, but this login is not: log out and in, or run `newgrp dialout`"},
       {"usermod"}},
      {"the group of the device is not called dialout", 0, "root", kUucp, "uucp", 0660, {kAnnGroup}, {kAnnGroup},
       {"sudo usermod -aG uucp $USER"},
       {"-aG dialout"}},
      {"a group without a name", 0, "root", 987, "", 0660, {kAnnGroup}, {kAnnGroup},
       {"crw-rw---- root 987", "sudo usermod -aG 987 $USER"},
       {}},
      {"root:root 600: no group helps", 0, "root", 0, "root", 0600, {kAnnGroup}, {kAnnGroup, kDialout},
       {"(crw------- root root)", "only root may open it, so joining a group cannot help", "sudo",
        "KERNEL==\"ttyUSB[0-9]*\", GROUP=\"dialout\", MODE=\"0660\""},
       {"usermod", "newgrp", "you are in"}},
      {"root:root 660: not the root group", 0, "root", 0, "root", 0660, {kAnnGroup}, {kAnnGroup},
       {"only root and the group root may open it, and joining root's group would give away"},
       {"usermod", "newgrp"}},
      {"root:dialout 600, user in dialout already", 0, "root", kDialout, "dialout", 0600, {kAnnGroup, kDialout},
       {kAnnGroup, kDialout},
       {"(crw------- root dialout)", "only root may open it"},
       {"usermod", "newgrp", "you are in"}},
      {"the group may only read", 0, "root", kDialout, "dialout", 0640, {kAnnGroup}, {kAnnGroup},
       {"its group dialout may not both read and write it", "MODE=\"0660\""},
       {"usermod"}},
      {"another user's device", kBob, "bob", kBob, "bob", 0600, {kAnnGroup}, {kAnnGroup},
       {"only its owner bob may open it"},
       {"usermod"}},
      {"the user's own device, mode leaves them out", kAnn, "ann", kAnnGroup, "ann", 0060, {kAnnGroup}, {kAnnGroup},
       {"it is yours, but its mode leaves even you out", "chmod u+rw /dev/ttyUSB0"},
       {"usermod"}},
      {"the mode lets the login in: something else refused", 0, "root", kDialout, "dialout", 0660,
       {kAnnGroup, kDialout}, {kAnnGroup, kDialout},
       {"something else refused it", "getfacl /dev/ttyUSB0"},
       {"usermod", "newgrp"}},
      {"open to everyone", 0, "root", kDialout, "dialout", 0666, {kAnnGroup}, {kAnnGroup},
       {"something else refused it"},
       {"usermod"}},
  };
  // SCOPED_TRACE adds the case name to every failure inside the loop, since the table shares one
  // set of expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortAccessFacts facts;
    facts.device = "/dev/ttyUSB0";
    facts.kernelName = "ttyUSB0";
    // Every table case claims the stat succeeded, so owner, group and mode are taken as known; the
    // path test below leaves statOk unset and gets different advice.
    facts.statOk = true;
    facts.ownerUid = c.ownerUid;
    facts.ownerName = c.ownerName;
    facts.groupGid = c.gid;
    facts.groupName = c.groupName;
    facts.mode = c.mode;
    // The user is always ann (uid 1000), so a case names another owner by ownerUid alone: bob's
    // device versus ann's own device with mode 0060.
    facts.uid = kAnn;
    facts.userName = "ann";
    facts.loginGroups = c.login;
    facts.databaseGroups = c.database;
    const std::string advice = DeniedAdvice(facts);
    // rfind with start 0 only tries position 0, which makes this a starts-with check: every advice
    // opens with "no permission to open /dev/ttyUSB0 (", followed in the table by the mode text
    // such as "crw-rw---- root dialout)".
    EXPECT_EQ(advice.rfind("no permission to open /dev/ttyUSB0 (", 0), 0u) << advice;
    for (const char* text : c.says) EXPECT_NE(advice.find(text), std::string::npos) << text << "\n" << advice;
    for (const char* text : c.never) EXPECT_EQ(advice.find(text), std::string::npos) << text << "\n" << advice;
    // The advice must stay on one line, also when it is shown inside another line's summary.
    EXPECT_EQ(advice.find('\n'), std::string::npos) << "one line, also in a production line's summary";
  }
}

// Only the device and the uid are set, so nothing about owner, group or mode is known; the advice
// must point at a folder on the path and must not offer a group to join, since no group is known.
TEST(PermissionAdvice, ADeviceThatCannotBeLookedAtBlamesThePath) {
  PortAccessFacts facts;
  facts.device = "/srv/private/ttyUSB0";
  facts.uid = kAnn;
  const std::string advice = DeniedAdvice(facts);
  EXPECT_NE(advice.find("cannot even be looked at: a folder on its path"), std::string::npos) << advice;
  EXPECT_EQ(advice.find("usermod"), std::string::npos) << advice;
}

// holders is the text naming whoever holds the port, empty when the user cannot see it. With no
// holder seen but ModemManager running on a ttyACM, the udev rule must use the vendor and product
// ids rather than the kernel name, as the third case checks.
TEST(PermissionAdvice, ABusyTtyAcmGetsTheModemManagerHint) {
  struct Case {
    const char* name;
    const char* kernelName;
    const char* holders;
    bool holderIsModemManager, modemManagerRunning;
    const char *vendor, *product;
    std::vector<const char*> says;
    std::vector<const char*> never;
  } cases[] = {
      {"a terminal program on a USB adapter", "ttyUSB0", "pid 12 (minicom)", false, true, "", "",
       {"is busy: another program is using it (pid 12 (minicom)). Close that program"},
       {"ModemManager"}},
      {"ModemManager seen holding it", "ttyACM0", "pid 5 (ModemManager)", true, true, "", "",
       {"ModemManager (pid 5 (ModemManager)) has it open",
        "'SUBSYSTEM==\"tty\", KERNEL==\"ttyACM0\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"'",
        "sudo udevadm control --reload-rules"},
       {}},
      // ModemManager runs as root: an ordinary user sees no holder, only that it runs.
      {"unseen holder of a ttyACM, ModemManager running", "ttyACM1", "", false, true, "2341", "0043",
       {"probably ModemManager",
        "'SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"2341\", ATTRS{idProduct}==\"0043\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"'"},
       {"KERNEL=="}},
      {"unseen holder of a ttyACM, no ModemManager", "ttyACM0", "", false, false, "", "",
       {"is busy: another program is using it. Close that program"},
       {"ModemManager"}},
      {"a ttyACM held by another program", "ttyACM0", "pid 9 (screen)", false, true, "", "",
       {"(pid 9 (screen))"},
       {"ModemManager"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortBusyFacts facts;
    // The device path is built from the kernel name, so the prefix check below covers ttyUSB and
    // ttyACM alike.
    facts.device = std::string("/dev/") + c.kernelName;
    facts.kernelName = c.kernelName;
    facts.holders = c.holders;
    facts.holderIsModemManager = c.holderIsModemManager;
    facts.modemManagerRunning = c.modemManagerRunning;
    facts.vendorId = c.vendor;
    facts.productId = c.product;
    const std::string advice = BusyAdvice(facts);
    // Starts-with check as in the denied advice: every busy advice opens with "<device> is busy:
    // ".
    EXPECT_EQ(advice.rfind(facts.device + " is busy: ", 0), 0u) << advice;
    for (const char* text : c.says) EXPECT_NE(advice.find(text), std::string::npos) << text << "\n" << advice;
    for (const char* text : c.never) EXPECT_EQ(advice.find(text), std::string::npos) << text << "\n" << advice;
    EXPECT_EQ(advice.find('\n'), std::string::npos) << advice;
  }
}
