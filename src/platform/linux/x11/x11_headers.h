#pragma once

// Every X11 header the Linux platform uses, included in one place: Xlib
// defines `Status` (and a few other words) as macros, which would clash with
// our own `Status` in any header included after it. Include this before
// anything else of ours; later X11 includes are then no-ops.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#undef Status
