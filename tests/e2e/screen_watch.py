"""Reads a small rectangle of the screen as fast as the X server answers,
together with the map state of one window: what a recording or a viewer sees
in the milliseconds around a map, which full-screen shots (tens of ms each)
would miss."""

import ctypes
import time

_x = ctypes.CDLL("libX11.so.6")


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to the pixel layout.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XGetImage.restype = ctypes.POINTER(_XImage)
_x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                         ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x.XGetSubImage.restype = ctypes.POINTER(_XImage)
_x.XGetSubImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.POINTER(_XImage), ctypes.c_int,
                            ctypes.c_int]
_x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
_x.XSetErrorHandler.restype = ctypes.c_void_p
_x.XSetErrorHandler.argtypes = [ctypes.c_void_p]

_ZPIXMAP = 2
_ALL_PLANES = (1 << 64) - 1
_IS_VIEWABLE = 2

# A window that is gone answers an X error; without a handler Xlib exits.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
_x.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))


class ScreenWatch:
    """Samples of one rectangle of the root window (what is on the screen,
    composited) and whether a window is viewable at that instant."""

    def __init__(self, rect, window):
        self.x, self.y, self.w, self.h = rect
        self.window = window
        self.display = _x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.root = _x.XDefaultRootWindow(self.display)
        self.image = _x.XGetImage(self.display, self.root, self.x, self.y, self.w, self.h, _ALL_PLANES, _ZPIXMAP)
        if not self.image:
            raise RuntimeError("XGetImage of the root window failed")

    def close(self):
        _x.XDestroyImage(self.image)
        _x.XCloseDisplay(self.display)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def viewable(self):
        attrs = _XWindowAttributes()
        if not _x.XGetWindowAttributes(self.display, self.window, ctypes.byref(attrs)):
            return False
        return attrs.map_state == _IS_VIEWABLE

    def count(self, colour, tolerance=40):
        """Pixels of the rectangle within `tolerance` of `colour` (r, g, b),
        read now."""
        _x.XGetSubImage(self.display, self.root, self.x, self.y, self.w, self.h, _ALL_PLANES, _ZPIXMAP,
                        self.image, 0, 0)
        img = self.image.contents
        stride = img.bytes_per_line
        raw = ctypes.string_at(img.data, stride * self.h)
        r0, g0, b0 = colour
        hits = 0
        # 32-bit pixels, least significant byte first: blue, green, red.
        for row in range(self.h):
            line = raw[row * stride:row * stride + 4 * self.w]
            for i in range(0, 4 * self.w, 4):
                if (abs(line[i + 2] - r0) < tolerance and abs(line[i + 1] - g0) < tolerance
                        and abs(line[i] - b0) < tolerance):
                    hits += 1
        return hits

    def samples(self, colour, after, limit=15.0):
        """(seconds since the start, viewable, pixels of the colour) for
        every read until `after` seconds past the first read that found the
        window viewable, or `limit` seconds when it never was."""
        out = []
        start = time.monotonic()
        end = start + limit
        while True:
            now = time.monotonic()
            if now > end:
                return out
            viewable = self.viewable()
            if viewable and end == start + limit:
                end = now + after
            out.append((now - start, viewable, self.count(colour)))
            time.sleep(0.001)  # leaves the X server some time for the programs it serves
