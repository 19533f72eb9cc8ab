"""One Velmor per user, and the main window's smallest size."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_screen import ScreenTestError, run_tests  # noqa: E402


def window_id(stack, app):
    out = subprocess.run(["xdotool", "search", "--pid", str(app.process.pid), "--name", "Velmor"],
                         capture_output=True, text=True, env={**os.environ, "DISPLAY": stack.display})
    ids = out.stdout.split()
    return ids[-1] if ids else None


def test_second_start_activates_the_first(stack):
    portal = stack.start_portal()
    stack.write_settings(portalURL=portal.url)
    first = stack.start_velmor(portal)
    stack.find("push button", "Sign in with Velmor", first)
    # Take the focus away: the pointer on the bare root window.
    stack.xdotool("mousemove", stack.size[0] - 5, stack.size[1] - 5)
    stack.xdotool("click", 1)

    second = stack.start_velmor(portal, wait_window=False)
    try:
        status = second.process.wait(20)
    except subprocess.TimeoutExpired:
        raise ScreenTestError("the second start kept running")
    if status != 0:
        raise ScreenTestError(f"the second start ended with status {status}")
    # The first one came forward and is still the only one.
    stack.wait_for(lambda: stack.main_window(first).getState().contains(stack.STATE_ACTIVE),
                   what="the first window to be activated")
    if first.process.poll() is not None:
        raise ScreenTestError("the first instance ended")


def test_window_minimum_size(stack):
    portal = stack.start_portal()
    stack.write_settings(portalURL=portal.url)
    app = stack.start_velmor(portal)
    wid = stack.wait_for(lambda: window_id(stack, app), what="the main window's X id")
    # What every window manager enforces when the user drags the edge.
    hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True, text=True,
                           env={**os.environ, "DISPLAY": stack.display}).stdout
    found = re.search(r"minimum size: (\d+) by (\d+)", hints)
    if not found or (int(found.group(1)), int(found.group(2))) != (760, 480):
        raise ScreenTestError(f"the window asks for no 760 x 480 minimum: {hints.strip()}")


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone as far as a visitor is concerned.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_sigterm_stops_the_tunnels(stack):
    portal = stack.start_portal()
    # A stand-in for rivirivevi that only records its pid and waits to be stopped.
    pid_file = os.path.join(stack.scratch, "child.pid")
    fake = os.path.join(stack.scratch, "rivirivevi")
    with open(fake, "w") as f:
        f.write(f"#!/bin/sh\necho $$ > '{pid_file}'\nexec sleep 600\n")
    os.chmod(fake, 0o755)
    tunnel = ('[{"hostname":"","id":"4F1C2D3E-0000-4000-8000-00000000A11E","kind":"port",'
              '"name":"Quit test","target":"8080"}]')
    stack.write_settings(portalURL=portal.url, riviriveviBinaryPath=fake,
                         savedTunnels='"@ByteArray(' + tunnel.replace('"', '\\"') + ')"')
    app = stack.start_velmor(portal)
    stack.click(stack.find("push button", "Sign in with Velmor", app))
    url = stack.wait_for(lambda: stack.opened_urls(), what="the sign-in page")[-1]
    portal.browse(url)
    stack.click(stack.find("push button", "Start", app))
    child = int(stack.wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read().strip(),
                               what="the tunnel's child to start"))
    if not pid_alive(child):
        raise ScreenTestError("the tunnel's child is not running")

    # Ending Velmor the orderly way stops the tunnel first: no local service stays public.
    if app.stop() != 0:
        raise ScreenTestError("Velmor did not end cleanly on SIGTERM")
    stack.wait_for(lambda: not pid_alive(child), what="the tunnel's child to be stopped")


if __name__ == "__main__":
    run_tests([test_second_start_activates_the_first, test_window_minimum_size, test_sigterm_stops_the_tunnels])
