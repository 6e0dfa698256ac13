// Drops files on a window of the X display the way a Linux file manager does at the end of a
// drag: the XDND protocol with a text/uri-list, which Wine hands to the Windows program under
// the drop point as WM_DROPFILES. (A WM_DROPFILES posted from another Windows process carries
// a handle that means nothing in the receiving one, so the drop has to come through X.)
#pragma once

#include <string>
#include <vector>

namespace winetest {

// Drops linuxPaths (absolute) on the middle of the top-level X window named caption on display.
// true when the target said it took the drop; else false with *error saying what went wrong.
bool DropFilesOnWindow(const std::string& display, const std::string& caption,
                       const std::vector<std::string>& linuxPaths, std::string* error);

// Whether this build can drop at all (the X client library was found when it was configured).
bool CanDropFiles();

}  // namespace winetest
