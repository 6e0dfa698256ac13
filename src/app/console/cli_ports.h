// The ports and the image of the norq command: discovery that tells of a stop on stderr, the
// entry for a port named on the command line, the words for a port that will not open or whose
// link alerts, and the check of the image before any port is touched.
#pragma once
#include <string>

#include "link/comm_alert.h"
#include "platform/serial.h"
#include "ports/serinfo.h"

void DiscoverQuietly(PortList& list);
// The ports found, one per line on stderr, for a user who named one that is not there.
void PrintPortsFound();
// The discovered entry for the device when there is one (it has the friendly name), else an
// entry of its own (a pseudo-terminal, a device discovery skips).
SSerInfo EntryFor(const std::string& device);
// The same against ports discovered already (several named at once need one discovery).
SSerInfo EntryFor(const std::string& device, const PortList& found);
// What to tell about a port that would not open, and whether to list the ports found after it.
std::string OpenFailureText(platform::OpenError error, const std::string& device, bool* listPorts);
// What to tell about an alert of the link (the dialog shows it in a message box): the words
// for the user, without the "norq: " of a line of its own.
std::string AlertText(CommAlert alert, const std::string& text);
// Whether the image can be served; otherwise says why on stderr. A FIFO, a device or a socket
// would block the worker or never end; an image of 2 GiB or more cannot be asked for whole by
// the box; a file that will not open says so with the system's reason. port: the port named for
// it, if any: a device given as the image and a plain file as the port were given the wrong way
// round, and the message says so. *usage (when given) is set when the fault is in the words typed
// (no file of that name, a device named as the image): bad usage, not a failed box.
bool ImageCanBeServed(const std::string& image, const std::string& port = std::string(), bool* usage = nullptr);
// A 0-byte image gives a box nothing to load: refused (said on stderr) before any port opens.
class ImageSnapshot;
bool ImageHasBytes(const ImageSnapshot& image, const std::string& path);
