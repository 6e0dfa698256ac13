/*
 * Drops files onto an X window by acting as an XDND drag source. FindTarget picks a viewable
 * window with the given name and an XdndAware property. The drop point is the centre of that
 * window. A hidden window owns XdndSelection and sends Enter and Position. The event loop then
 * answers selection requests with the uri list, sends Drop on the first Status, and ends on
 * Finished or at the deadline. Without X11, both entry points report that no drop can happen.
 */
#include "xdnd_drop.h"

#ifdef NORQ_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#endif

#include <cctype>
#include <chrono>
#include <cstring>

namespace winetest {

#ifndef NORQ_HAVE_X11

bool CanDropFiles() { return false; }

bool DropFilesOnWindow(const std::string&, const std::string&, const std::vector<std::string>&, std::string* error) {
  *error = "built without the X client library (libx11-dev)";
  return false;
}

#else

namespace {

// The newest protocol version this source speaks; the target's XdndAware may ask for less.
constexpr long kXdndVersion = 5;
// Bounds the whole exchange at 20000 ms. The loop checks it between polls of at most 200 ms.
constexpr int kTimeoutMs = 20000;

// Interns every atom the exchange uses once per connection. Passing False creates any atom that
// does not exist yet.
struct Atoms {
  Atom aware, selection, enter, position, status, drop, finished, leave, actionCopy, uriList, targets, netWmName, utf8;
  explicit Atoms(Display* d)
      : aware(XInternAtom(d, "XdndAware", False)),
        selection(XInternAtom(d, "XdndSelection", False)),
        enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)),
        drop(XInternAtom(d, "XdndDrop", False)),
        finished(XInternAtom(d, "XdndFinished", False)),
        leave(XInternAtom(d, "XdndLeave", False)),
        actionCopy(XInternAtom(d, "XdndActionCopy", False)),
        uriList(XInternAtom(d, "text/uri-list", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        netWmName(XInternAtom(d, "_NET_WM_NAME", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)) {}
};

// Prefers _NET_WM_NAME as UTF8_STRING, reading up to 1024 32-bit units. It falls back to WM_NAME
// through XFetchName and returns an empty string when neither is set.
std::string NameOf(Display* d, const Atoms& atoms, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, atoms.netWmName, 0, 1024, False, atoms.utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return name;
  }
  char* old = nullptr;
  if (XFetchName(d, w, &old) && old) {
    name = old;
    XFree(old);
  }
  return name;
}

// Returns the version stored in XdndAware, or -1 when the property is absent or holds other than
// one item. Xlib hands format-32 data back as an unsigned long array.
long AwareVersion(Display* d, const Atoms& atoms, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long version = -1;
  if (XGetWindowProperty(d, w, atoms.aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (count == 1) version = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return version;
}

// The first viewable window of the tree below w with that name that takes drops.
Window FindTarget(Display* d, const Atoms& atoms, Window w, const std::string& caption) {
  // Tests w before its children, depth first. The search stops at the first match in XQueryTree
  // order.
  XWindowAttributes attributes;
  if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable &&
      NameOf(d, atoms, w) == caption && AwareVersion(d, atoms, w) >= 0)
    return w;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found == None; ++i) found = FindTarget(d, atoms, children[i], caption);
    if (children) XFree(children);
  }
  return found;
}

std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-_.~", c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// Format 32 gives five long slots. With NoEventMask, XSendEvent delivers to the client that
// created the window. The flush makes the message leave at once.
void SendClientMessage(Display* d, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.display = d;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, target, False, NoEventMask, &e);
  XFlush(d);
}

// Gives the requestor the list of files, as the selection's owner must.
void AnswerRequest(Display* d, const Atoms& atoms, const XSelectionRequestEvent& request, const std::string& uris) {
  XEvent reply;
  std::memset(&reply, 0, sizeof reply);
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = d;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  // A requestor may pass property None. In that case the reply is stored under the target atom
  // instead.
  Atom property = request.property != None ? request.property : request.target;
  // Only the uri list and TARGETS are served. Any other request is answered with property None,
  // which tells the requestor it was refused.
  if (request.selection == atoms.selection && request.target == atoms.uriList) {
    XChangeProperty(d, request.requestor, property, atoms.uriList, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
    reply.xselection.property = property;
  } else if (request.selection == atoms.selection && request.target == atoms.targets) {
    Atom offered[] = {atoms.targets, atoms.uriList};
    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered), 2);
    reply.xselection.property = property;
  }
  XSendEvent(d, request.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

}  // namespace

bool CanDropFiles() { return true; }

bool DropFilesOnWindow(const std::string& displayName, const std::string& caption,
                       const std::vector<std::string>& linuxPaths, std::string* error) {
  Display* d = XOpenDisplay(displayName.c_str());
  if (!d) {
    *error = "cannot open the X display " + displayName;
    return false;
  }
  Atoms atoms(d);
  Window root = DefaultRootWindow(d);
  Window target = FindTarget(d, atoms, root, caption);
  if (target == None) {
    *error = "no X window named \"" + caption + "\" that takes drops";
    XCloseDisplay(d);
    return false;
  }
  // Speaks the lower of the two versions. FindTarget already made sure the target's version is at
  // least 0.
  long version = std::min<long>(kXdndVersion, AwareVersion(d, atoms, target));

  // The drop point: the middle of the target window, in root coordinates.
  XWindowAttributes attributes;
  XGetWindowAttributes(d, target, &attributes);
  int x = 0, y = 0;
  Window child;
  // The centre is translated to root coordinates because Position carries root coordinates, packed
  // as x<<16 | y&0xFFFF.
  XTranslateCoordinates(d, target, root, attributes.width / 2, attributes.height / 2, &x, &y, &child);

  std::string uris;
  // Each line of a text/uri-list ends with CRLF.
  for (const std::string& path : linuxPaths) uris += FileUri(path) + "\r\n";

  // An unmapped 1x1 window that only owns the selection and names the source in every message.
  Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, atoms.selection, source, CurrentTime);
  // The top byte of l[1] carries the protocol version. l[2] holds the one offered type, and bit 0
  // of l[1] stays clear because no more than three types are offered.
  SendClientMessage(d, target, atoms.enter, static_cast<long>(source), version << 24, static_cast<long>(atoms.uriList), 0, 0);
  SendClientMessage(d, target, atoms.position, static_cast<long>(source), 0, (x << 16) | (y & 0xFFFF), CurrentTime,
                    static_cast<long>(atoms.actionCopy));

  bool dropped = false, finished = false, accepted = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (!finished) {
    while (!finished && XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == SelectionRequest) {
        AnswerRequest(d, atoms, event.xselectionrequest, uris);
      } else if (event.type == ClientMessage && event.xclient.message_type == atoms.status && !dropped) {
        // Bit 0 of l[1] in Status is the target's accept flag. When it is clear, Leave ends the
        // drag before anything is dropped.
        if (!(event.xclient.data.l[1] & 1)) {
          *error = "the window under the drop point does not take files";
          SendClientMessage(d, target, atoms.leave, static_cast<long>(source), 0, 0, 0, 0);
          XDestroyWindow(d, source);
          XCloseDisplay(d);
          return false;
        }
        SendClientMessage(d, target, atoms.drop, static_cast<long>(source), 0, CurrentTime, 0, 0);
        dropped = true;
      } else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished) {
        finished = true;
        // Bit 0 of l[1] in Finished tells whether the target took the drop.
        accepted = (event.xclient.data.l[1] & 1) != 0;
      }
    }
    if (finished) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = dropped ? "the target never said it had finished the drop" : "the target never answered the drag";
      break;
    }
    // Waits for new input on the connection for at most 200 ms, so the deadline is checked
    // regularly. XPending above drains whatever is already buffered.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
  }
  XDestroyWindow(d, source);
  XCloseDisplay(d);
  // A timeout has already set its own message. This line covers only a Finished that reports
  // refusal.
  if (finished && !accepted) *error = "the target refused the drop";
  return finished && accepted;
}

#endif

}  // namespace winetest
