"""What the screen tests of the permanent-URL and custom-domain screens share."""

import os
import subprocess
import sys

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_screen import ScreenTestError  # noqa: E402
from test_signin import sign_in_through_browser  # noqa: E402


def signed_in(stack):
    """A Velmor signed in to a fresh test portal, on its split view."""
    portal = stack.start_portal()
    stack.write_settings(portalURL=portal.url)
    app = stack.start_velmor(portal)
    stack.click(stack.find("push button", "Sign in with Velmor"))
    sign_in_through_browser(stack, portal)
    stack.find("list item", "Tunnels")
    return portal, app


def showing(stack, role, name):
    """Every control with this role and name that is on screen, in tree order."""
    return [n for n in stack.find_all(role) if n.name == name and n.getState().contains(pyatspi.STATE_SHOWING)]


def open_screen(stack, title):
    stack.click(stack.find("list item", title))
    stack.find("label", title)


def rows_in_order(stack, names):
    """The y positions of the list items with these names, checked to run top to bottom."""
    ys = [stack.extents(stack.find("list item", name))[1] for name in names]
    if ys != sorted(ys):
        raise ScreenTestError(f"rows out of order: {list(zip(names, ys))}")


def right_click(stack, node):
    x, y, w, h = stack.extents(node)
    stack.xdotool("mousemove", x + w // 2, y + h // 2)
    stack.xdotool("click", 3)


def row_menu(stack, hostname, item):
    right_click(stack, stack.find("list item", hostname))
    stack.click(stack.find("menu item", item))


def clipboard(stack):
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                          env={**os.environ, "DISPLAY": stack.display}, timeout=10).stdout
