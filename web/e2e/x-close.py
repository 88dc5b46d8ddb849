#!/usr/bin/python3
# Asks the top-level window WINDOW_ID (decimal) of $DISPLAY to close, as a window manager does
# for its close button or Alt+F4: a WM_DELETE_WINDOW message of WM_PROTOCOLS (ICCCM 4.2.8.1).
# Xvfb runs no window manager, so the tests send it themselves.
import ctypes
import sys

x11 = ctypes.CDLL('libX11.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ('type', ctypes.c_int),
        ('serial', ctypes.c_ulong),
        ('send_event', ctypes.c_int),
        ('display', ctypes.c_void_p),
        ('window', ctypes.c_ulong),
        ('message_type', ctypes.c_ulong),
        ('format', ctypes.c_int),
        ('data', ctypes.c_long * 5),
    ]


class Event(ctypes.Union):
    _fields_ = [('client', ClientMessage), ('pad', ctypes.c_long * 24)]


display = x11.XOpenDisplay(None)
if not display:
    sys.exit('cannot open the display')
window = int(sys.argv[1])
event = Event()
event.client.type = 33  # ClientMessage
event.client.window = window
event.client.message_type = x11.XInternAtom(display, b'WM_PROTOCOLS', 0)
event.client.format = 32
event.client.data[0] = x11.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
event.client.data[1] = 0  # CurrentTime
if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
    sys.exit('the message could not be sent')
x11.XFlush(display)
x11.XCloseDisplay(display)
