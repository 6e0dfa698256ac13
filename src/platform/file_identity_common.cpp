#include "platform/file_identity.h"

namespace platform {

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  using Kind = FileIdentity::Kind;
  if (a.kind == Kind::Unknown || b.kind == Kind::Unknown) return false;
  // A device's number is not an inode: it is compared only with another device's.
  if ((a.kind == Kind::Device) != (b.kind == Kind::Device)) return false;
  if ((a.kind == Kind::Missing) != (b.kind == Kind::Missing)) return false;
  return a.volume == b.volume && a.index == b.index && a.name == b.name;
}

}  // namespace platform
