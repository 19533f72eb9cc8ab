"""The sign-in path of a new user, end to end, on the real Velmor."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_screen import ScreenTestError, run_tests  # noqa: E402


def sign_in_through_browser(stack, portal):
    """Plays the browser: fetches the address Velmor opened, which lands on its callback."""
    url = stack.wait_for(lambda: stack.opened_urls(), what="Velmor to open the sign-in page")[-1]
    if not url.startswith(portal.url):
        raise ScreenTestError(f"Velmor opened {url}, not the test portal's page")
    return portal.browse(url)


def test_first_sign_in(stack):
    portal = stack.start_portal()
    stack.write_settings(portalURL=portal.url)
    app = stack.start_velmor(portal)

    # A new user sees the sign-in screen, "Advanced" collapsed and no error.
    button = stack.find("push button", "Sign in with Velmor")
    stack.find("check box", "Advanced")
    if stack.find_now("text", "Portal URL"):
        raise ScreenTestError("the portal field shows before Advanced was opened")
    stack.screenshot("signin.png")

    stack.click(button)
    sign_in_through_browser(stack, portal)

    # The window switches to the split view on "Tunnels", and the account and both lists
    # are fetched without any further action.
    tunnels = stack.find("list item", "Tunnels")
    for title in ("Permanent URLs", "Custom Domains", "Settings"):
        stack.find("list item", title)
    stack.wait_for(lambda: stack.is_selected(tunnels), what="Tunnels to be selected")
    for path in ("/v1/account", "/v1/endpoints", "/v1/custom-domains"):
        stack.wait_for(lambda: portal.requests("GET", path), what=f"GET {path} at the portal")
    stack.screenshot("tunnels.png")

    # The key is in the keyring: the next start goes straight to the split view.
    assert app.stop() == 0, "Velmor did not end cleanly on SIGTERM"
    stack.start_velmor(portal)
    stack.find("list item", "Tunnels")
    if stack.find_now("push button", "Sign in with Velmor"):
        raise ScreenTestError("a restart asked to sign in again")


if __name__ == "__main__":
    run_tests([test_first_sign_in])
