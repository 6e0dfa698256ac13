#include "platform/poller.h"

namespace platform {

// A Windows port is waited on through its own overlapped events, one thread a port.
std::unique_ptr<Poller> Poller::Create() { return nullptr; }

}  // namespace platform
