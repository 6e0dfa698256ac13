// The serial line's one setting, the baud rate, and every time that follows from it. Nothing
// else in the program spells the rate: a box on a slower line changes this value only.
#pragma once
#include "platform/types.h"

struct LineSettings {
  static constexpr DWORD kDefaultBaud = 115200;
  DWORD baud = kDefaultBaud;

  // 8N1: ten bits on the wire for every byte.
  DWORD WireMs(DWORD bytes) const { return static_cast<DWORD>(uint64_t(bytes) * 10 * 1000 / baud); }
  // How long the box's silence does not count while a reply of payload bytes goes out: it cannot
  // speak before it has it all (65535 bytes take 5.7 s at 115200, more than the watchdog's
  // 4.8 s). Twice its time on the wire, and two seconds more.
  DWORD ReplyAllowanceMs(DWORD payload) const { return WireMs(payload + 10) * 2 + 2000; }
  // The port's write timeout in ms per byte: none from 38400 up, slower lines more.
  DWORD WriteMsPerByte() const { return 19200 / baud; }
};
