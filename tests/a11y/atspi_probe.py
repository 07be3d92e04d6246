#!/usr/bin/python3
"""The program's windows as a screen reader sees them through AT-SPI, driven by keyboard only.

Run by run_probe.sh on a display, session bus and network of its own: it turns the screen reader
on as Orca does, starts the program, walks its windows with keys and checks what the reader is
told: roles, names, read-only output, the client's description of its connection, the caption's
change, each entry spoken as a notification while the focus stays in Input, and, where an Avahi
daemon runs (run_probe.sh starts one), the reader following Down and Escape in the list of
servers. The chat server of the client is the probe's own, on loopback, so it says exactly what
each check needs.
    atspi_probe.py PROGRAM
"""
import os
import socket
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402

PROGRAM = sys.argv[1]
WAIT_S = 20  # the most any one step may take; a bound, not a measure
WELCOME = "Welcome to the Quillmoor, enter your handle"
KEYCODE = {"Alt": 64, "Control": 37}  # the X server's default keymap
KEYSYM = {"Tab": 0xFF09, "Return": 0xFF0D, "Escape": 0xFF1B, "Down": 0xFF54}

failures = []
server_port = 0  # where the probe's server window listens
events = []  # (kind, role, name, detail) as they arrived
context = GLib.MainContext.default()


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def pump():
    while context.iteration(False):
        pass


def wait_for(find, what):
    """What find() returns once it is true, or None after WAIT_S (a failed check)."""
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        pump()
        found = find()
        if found:
            check(True, what)
            return found
        time.sleep(0.02)
    check(False, what)
    return None


def on_event(event):
    try:
        source = event.source
        events.append((event.type, source.getRole(), source.name, event.detail1, event.any_data))
    except Exception:  # the source may be gone already
        pass


def states(accessible):
    return accessible.getState()


def focused(accessible):
    return states(accessible).contains(pyatspi.STATE_FOCUSED)


def press(*keys):
    """Presses keys together, as "Alt", "c": modifiers first, released last."""
    *modifiers, key = keys
    for modifier in modifiers:
        pyatspi.Registry.generateKeyboardEvent(KEYCODE[modifier], None, pyatspi.KEY_PRESS)
    pyatspi.Registry.generateKeyboardEvent(KEYSYM.get(key, ord(key[0])), None, pyatspi.KEY_SYM)
    for modifier in reversed(modifiers):
        pyatspi.Registry.generateKeyboardEvent(KEYCODE[modifier], None, pyatspi.KEY_RELEASE)
    pump()


def type_text(text):
    for character in text:
        press(character)


running = None  # the program whose windows the probe walks now


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "Quillmoor Chat" and \
                app.get_process_id() == running.pid:
            return app
    return None


def frame(caption):
    app = application()
    if app is None:
        return None
    for window in app:
        if window is not None and window.name == caption and states(window).contains(
                pyatspi.STATE_ACTIVE):
            return window
    return None


def child(window, role, name):
    for control in window:
        if control.getRole() == role and control.name == name:
            return control
    return None


def wait_focus(window, role, name):
    return wait_for(lambda: (c := child(window, role, name)) and focused(c) and c,
                    f"{name} ({pyatspi.Accessible.getRoleName(child(window, role, name)) if child(window, role, name) else role}) has the focus")


def start_program():
    global running
    running = subprocess.Popen([PROGRAM])
    return running


def open_window(caption):
    window = wait_for(lambda: frame(caption), f"the window {caption!r} is open and active")
    if window is not None:
        check(window.getRole() == pyatspi.ROLE_FRAME,
              f"{caption!r} is a frame (is {window.getRoleName()})")
    return window


def check_controls(window, expected):
    """expected: (role, name, read-only) for each control a reader can reach."""
    for role, name, read_only in expected:
        control = child(window, role, name)
        if not check(control is not None, f"{window.name!r} has a {pyatspi.Accessible.getRoleName(control) if control else role} named {name!r}"):
            continue
        if role == pyatspi.ROLE_TEXT:
            editable = states(control).contains(pyatspi.STATE_EDITABLE)
            check(editable != read_only and
                  states(control).contains(pyatspi.STATE_READ_ONLY) == read_only,
                  f"{name!r} is {'read-only' if read_only else 'editable'}")
            check(states(control).contains(pyatspi.STATE_FOCUSABLE), f"{name!r} takes the focus")


def turn_reader_on():
    """What Orca does on start: tells every toolkit on the bus that a screen reader runs."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "ScreenReaderEnabled",
                                         GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, WAIT_S * 1000, None)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def server_window():
    program = start_program()
    start = open_window("Quillmoor Chat")
    if start is None:
        return program
    wait_focus(start, pyatspi.ROLE_PUSH_BUTTON, "Client")
    check_controls(start, [(pyatspi.ROLE_PUSH_BUTTON, "Client", False),
                           (pyatspi.ROLE_PUSH_BUTTON, "Server", False),
                           (pyatspi.ROLE_TEXT, "IPAddress", False),
                           (pyatspi.ROLE_TEXT, "Port", False)])
    for _ in range(3):
        press("Tab")
    wait_focus(start, pyatspi.ROLE_TEXT, "Port")
    global server_port
    server_port = free_port()
    type_text(str(server_port))  # Tab selected the port that was there
    press("Alt", "s")
    server = open_window("Quillmoor Chat Server")
    if server is None:
        return program
    wait_focus(server, pyatspi.ROLE_TEXT, "Server Log")
    check_controls(server, [(pyatspi.ROLE_TEXT, "Server Log", True),
                            (pyatspi.ROLE_TEXT, "Chat Session", True),
                            (pyatspi.ROLE_PUSH_BUTTON, "Close", False),
                            (pyatspi.ROLE_LABEL, "0 Active Connections", False)])
    press("Tab")
    wait_focus(server, pyatspi.ROLE_PUSH_BUTTON, "Close")
    press("Tab")
    wait_focus(server, pyatspi.ROLE_TEXT, "Chat Session")
    return program


def close_server_window(program):
    """After the client window: back in the server window, its Close."""
    global running
    running = program
    server = open_window("Quillmoor Chat Server")
    if server is not None:
        press("Alt", "c")


def focus_moved_to(mark, role, name_part):
    return any(kind == "object:state-changed:focused" and detail == 1 and event_role == role and
               name_part in name for kind, event_role, name, detail, _ in events[mark:])


def list_of_servers(start):
    """Down and Escape in IPAddress with the server window listed: the reader follows."""
    # An entry shows the host, then the address and port.
    entry = f":{server_port}"
    listed = wait_for(lambda: any(
        window.getRole() == pyatspi.ROLE_LIST and states(window).contains(pyatspi.STATE_SHOWING)
        and any("probe.local  " in item.name and entry in item.name for item in window)
        for window in application() or []),
        f"the server on probe.local, port {server_port}, is listed")
    if not listed:
        return
    address = child(start, pyatspi.ROLE_TEXT, "IPAddress")
    mark = len(events)
    press("Down")
    wait_for(lambda: focus_moved_to(mark, pyatspi.ROLE_LIST_ITEM, entry),
             "Down tells the reader the entry moved to")
    check(focused(address) and address.queryText().getText(0, -1) == "localhost",
          "IPAddress keeps the focus and its text")
    mark = len(events)
    press("Escape")
    wait_for(lambda: focus_moved_to(mark, pyatspi.ROLE_TEXT, "IPAddress"),
             "Escape tells the reader the focus is back in IPAddress")


def spoken_since(mark):
    return [name for kind, role, name, detail, _ in events[mark:]
            if kind == "object:state-changed:showing" and role == pyatspi.ROLE_NOTIFICATION and
            detail == 1]


def expect_spoken(mark, text, input_box):
    said = wait_for(lambda: text in spoken_since(mark), f"{text!r} is spoken")
    if said:
        check(focused(input_box), f"Input keeps the focus while {text!r} is spoken")


def client_window():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    listener.settimeout(WAIT_S)
    port = listener.getsockname()[1]

    program = start_program()
    start = open_window("Quillmoor Chat")
    if start is None:
        return program
    wait_focus(start, pyatspi.ROLE_PUSH_BUTTON, "Client")
    press("Tab")
    press("Tab")
    wait_focus(start, pyatspi.ROLE_TEXT, "IPAddress")
    if os.environ.get("PROBE_AVAHI_HOST"):
        list_of_servers(start)
    else:
        print("skipped: the list of servers, without an Avahi daemon")
    press("Control", "a")
    type_text("127.0.0.1")
    press("Tab")
    type_text(str(port))
    press("Alt", "c")
    client = open_window("Quillmoor Chat Client")
    if client is None:
        return program
    peer, _ = listener.accept()
    connected = f"Connected to 127.0.0.1:{port}, not encrypted"
    wait_for(lambda: client.description == connected, f"the client's description is {connected!r}")
    wait_focus(client, pyatspi.ROLE_TEXT, "Session")
    check_controls(client, [(pyatspi.ROLE_TEXT, "Session", True),
                            (pyatspi.ROLE_TEXT, "Input", False),
                            (pyatspi.ROLE_PUSH_BUTTON, "Send", False),
                            (pyatspi.ROLE_PUSH_BUTTON, "Connect", False),
                            (pyatspi.ROLE_PUSH_BUTTON, "Close", False)])
    press("Tab")
    input_box = wait_focus(client, pyatspi.ROLE_TEXT, "Input")
    if input_box is None:
        return program

    mark = len(events)
    peer.sendall(WELCOME.encode())
    expect_spoken(mark, WELCOME, input_box)

    type_text("alice")
    press("Return")
    check(peer.recv(100) == b"alice", "the handle reaches the server")
    wait_for(lambda: any(kind == "object:property-change:accessible-name" and
                         role == pyatspi.ROLE_FRAME and name == "Quillmoor Chat - alice"
                         for kind, role, name, _, _ in events[mark:]),
             "the caption's change to 'Quillmoor Chat - alice' is told")
    mark = len(events)
    peer.sendall(b"alice just joined\r\n")  # the user's own line, shown back
    for entry in ["bob just joined", "bob:: hello", "bob just left"]:
        peer.sendall(entry.encode() + b"\r\n")
        expect_spoken(mark, entry, input_box)
    check("alice just joined" not in spoken_since(mark), "the user's own line is not spoken")

    mark = len(events)
    peer.shutdown(socket.SHUT_RDWR)
    peer.close()
    wait_for(lambda: client.description == "Not connected",
             "the client's description becomes 'Not connected'")
    check(any(kind == "object:property-change:accessible-description" and
              name == "Quillmoor Chat - alice" for kind, role, name, _, _ in events[mark:]),
          "the description's change is told")
    type_text("anyone")
    press("Return")
    expect_spoken(mark, "Error: Not connected, the line was not sent", input_box)
    press("Control", "q")
    listener.close()
    return program


def finish(program, what):
    try:
        check(program.wait(WAIT_S) == 0, f"the program ends with status 0 after {what}")
    except subprocess.TimeoutExpired:
        check(False, f"the program ends after {what}")
        program.kill()
        program.wait()


def main():
    pyatspi.Registry.registerEventListener(
        on_event, "object:state-changed:showing", "object:state-changed:focused",
        "object:property-change:accessible-name", "object:property-change:accessible-description")
    turn_reader_on()
    server = server_window()
    finish(client_window(), "Ctrl+Q in the client window")
    close_server_window(server)
    finish(server, "Close in the server window")
    print(f"{len(failures)} failed" if failures else "every check passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
