#include "app/console/permission_advice.h"

#include <algorithm>

namespace {

bool Has(const std::vector<unsigned>& groups, unsigned gid) {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string NameOr(const std::string& name, unsigned id) { return name.empty() ? std::to_string(id) : name; }

// As ls -l shows a character device: crw-rw---- root dialout.
std::string Listing(const PortAccessFacts& f) {
  std::string bits = "c";
  for (int shift = 6; shift >= 0; shift -= 3) {
    bits += (f.mode >> shift) & 4 ? 'r' : '-';
    bits += (f.mode >> shift) & 2 ? 'w' : '-';
    bits += (f.mode >> shift) & 1 ? 'x' : '-';
  }
  return bits + " " + NameOr(f.ownerName, f.ownerUid) + " " + NameOr(f.groupName, f.groupGid);
}

// Read and write, both, for the class of the mode at shift (6 owner, 3 group, 0 others): the
// transfer needs the two.
bool ReadWrite(unsigned mode, int shift) { return ((mode >> shift) & 6) == 6; }

// A rule that gives the device to a group for good (a chmod lasts only until the adapter is
// plugged in again); it names the kind of tty, as the number may change from one plug to the next.
std::string UdevGroupRule(const std::string& kernelName, const std::string& group) {
  std::string kind = kernelName;
  while (!kind.empty() && kind.back() >= '0' && kind.back() <= '9') kind.pop_back();
  const std::string match = kind.empty() ? "tty*" : kind == kernelName ? kind : kind + "[0-9]*";
  return "a udev rule such as 'SUBSYSTEM==\"tty\", KERNEL==\"" + match + "\", GROUP=\"" + group +
         "\", MODE=\"0660\"' in /etc/udev/rules.d/70-norq.rules, then plug the adapter in again";
}

}  // namespace

std::string DeniedAdvice(const PortAccessFacts& f) {
  const std::string head = "no permission to open " + f.device;
  if (!f.statOk)
    return head + ", and it cannot even be looked at: a folder on its path keeps this user out. Name the device "
                  "by a path you may read (ls -l /dev/serial/by-id shows them), or ask the administrator.";
  const std::string what = head + " (" + Listing(f) + ")";
  const std::string group = NameOr(f.groupName, f.groupGid);
  const std::string ownerName = NameOr(f.ownerName, f.ownerUid);
  // The system looks at one class of the mode only: the owner's for the owner, else the group's
  // for a member of the group this login has, else everyone else's.
  const bool owner = f.ownerUid == f.uid;
  const bool member = Has(f.loginGroups, f.groupGid);
  const bool admits =
      f.uid == 0 || (owner ? ReadWrite(f.mode, 6) : member ? ReadWrite(f.mode, 3) : ReadWrite(f.mode, 0));
  if (admits)
    return what + ": its owner, group and mode let this user in, so something else refused it: an access "
                  "control list (getfacl " + f.device + ") or a security module such as AppArmor or SELinux.";
  if (owner)
    return what + ": it is yours, but its mode leaves even you out. Give yourself read and write: chmod u+rw " +
           f.device + ".";
  // A group that opens it and that the user may join; joining root's group would give away far
  // more than a serial port.
  if (!member && ReadWrite(f.mode, 3) && f.groupGid != 0) {
    if (Has(f.databaseGroups, f.groupGid))
      return what + ": you are in " + group + ", but this login is not: log out and in, or run `newgrp " + group +
             "`, and retry.";
    return what + ": add yourself to the " + group + " group (sudo usermod -aG " + group +
           " $USER), log out and in again, and retry.";
  }
  // No group the user could sensibly join opens it.
  std::string who;
  if ((f.mode & 060) != 0 && !ReadWrite(f.mode, 3))
    who = "its group " + group + " may not both read and write it, so joining that group cannot help";
  else if (ReadWrite(f.mode, 3))  // the group is root's: the member case was let in above
    who = "only " + ownerName + " and the group " + group +
          " may open it, and joining root's group would give away far more than a serial port";
  else if (f.ownerUid == 0)
    who = "only root may open it, so joining a group cannot help";
  else
    who = "only its owner " + ownerName + " may open it";
  return what + ": " + who + ". Run norq with sudo, or have the administrator give the device to the dialout group: " +
         UdevGroupRule(f.kernelName, "dialout") + ".";
}

std::string BusyAdvice(const PortBusyFacts& f) {
  const bool acm = f.kernelName.rfind("ttyACM", 0) == 0;
  const bool modemManager = f.holderIsModemManager || (f.holders.empty() && acm && f.modemManagerRunning);
  if (!modemManager)
    return f.device + " is busy: another program is using it" + (f.holders.empty() ? "" : " (" + f.holders + ")") +
           ". Close that program and try again.";
  const std::string match =
      !f.vendorId.empty() && !f.productId.empty()
          ? "ATTRS{idVendor}==\"" + f.vendorId + "\", ATTRS{idProduct}==\"" + f.productId + "\""
          : "KERNEL==\"" + (f.kernelName.empty() ? std::string("ttyACM*") : f.kernelName) + "\"";
  const std::string who = f.holderIsModemManager ? "ModemManager (" + f.holders + ") has it open, taking"
                                                 : "probably ModemManager, which takes";
  return f.device + " is busy: " + who +
         " the adapter for a modem and tries it for half a minute or more. Wait and try again; to keep ModemManager "
         "away from this adapter for good, put the line 'SUBSYSTEM==\"tty\", " +
         match + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' into /etc/udev/rules.d/70-norq.rules, run "
                 "`sudo udevadm control --reload-rules` and plug the adapter in again.";
}
