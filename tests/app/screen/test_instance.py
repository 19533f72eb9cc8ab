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


if __name__ == "__main__":
    run_tests([test_second_start_activates_the_first, test_window_minimum_size])
