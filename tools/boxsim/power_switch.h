// A box on a switched supply: dark (its line's bytes go nowhere) until its switch file is made,
// then booting and speaking. A reset hook of the host flips the switch.
#pragma once
#include <cstdint>
#include <string>

#include "line.h"
#include "monotonic.h"

namespace boxsim {

class PowerSwitch {
 public:
  // The switch of box `box`: the file <dir>/box-<box>.
  PowerSwitch(const std::string& dir, uint32_t box);
  const std::string& Path() const { return path_; }
  // Waits dark until the switch is on anew (a file other than the one of the last boot: removed
  // and made again, or touched), dropping what the line brings meanwhile; then lets the box boot
  // (a moment in which it drops the line's bytes as well). false when the deadline (kForever:
  // none) passed first.
  bool AwaitPowerOn(Line& line, Nanos deadline);

 private:
  std::string path_;
  bool booted_ = false;
  uint64_t inode_ = 0;
  int64_t changed_ns_ = 0;
};

}  // namespace boxsim
