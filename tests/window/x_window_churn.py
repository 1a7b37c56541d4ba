#!/usr/bin/env python3
"""Windows that come and go on $DISPLAY without end, as Wine's short-lived
windows do while a program starts, and, with --keep NAME after SECONDS, one
window of that name that stays.

    x_window_churn.py [--keep NAME SECONDS]
"""
import ctypes
import sys
import time

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [
    ctypes.c_ulong
] * 2
x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
for name in ("XMapWindow", "XDestroyWindow"):
    getattr(x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]

display = x.XOpenDisplay(None)
if not display:
    sys.exit("x_window_churn.py: no display")
root = x.XDefaultRootWindow(display)


def window(name):
    handle = x.XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0)
    x.XStoreName(display, handle, name)
    x.XMapWindow(display, handle)
    return handle


keep_name, keep_at = None, None
if len(sys.argv) == 4 and sys.argv[1] == "--keep":
    keep_name, keep_at = sys.argv[2].encode(), time.monotonic() + float(sys.argv[3])
while True:
    if keep_name and time.monotonic() >= keep_at:
        window(keep_name)
        keep_name = None
    passing = [window(b"passing") for _ in range(20)]
    x.XFlush(display)
    for handle in passing:
        x.XDestroyWindow(display, handle)
    x.XFlush(display)
