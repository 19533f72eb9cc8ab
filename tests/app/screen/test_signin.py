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
    # While the browser has not come back the button shows its spinner (Qt 6.4 does not
    # report the disabled state to the accessibility tree; the C++ tests check it).
    stack.wait_for(lambda: stack.opened_urls(), what="Velmor to open the sign-in page")
    stack.screenshot("signing-in.png")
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


def test_failed_sign_in_shows_red_text(stack):
    portal = stack.start_portal("--deny-sign-ins")
    stack.write_settings(portalURL=portal.url)
    stack.start_velmor(portal)
    button = stack.find("push button", "Sign in with Velmor")
    stack.click(button)
    sign_in_through_browser(stack, portal)

    # The browser's refusal comes back as the red line above the button; the button is
    # usable again and the window stays on the sign-in screen.
    error = stack.wait_for(lambda: [label for label in stack.find_all("label")
                                    if label.name and "denied" in label.name.lower()
                                    and label.getState().contains(stack.STATE_SHOWING)],
                           what="the sign-in error line")[0]
    stack.wait_for(lambda: stack.is_enabled(stack.find_now("push button", "Sign in with Velmor")),
                   what="the button to be enabled again")
    if stack.find_now("list item", "Tunnels"):
        raise ScreenTestError("a refused sign-in opened the split view")
    stack.screenshot("signin-error.png")

    # Trying again (Return is the window's default action) clears the old text at once.
    stack.key("Return")
    stack.wait_for(lambda: not error.getState().contains(stack.STATE_SHOWING) or not error.name,
                   what="the old error to go when a new sign-in starts")


def test_portal_with_stored_key_switches_without_browser(stack):
    known = stack.start_portal()
    other = stack.start_portal()
    # Sign in once at the first portal, so its key is in the keyring.
    stack.write_settings(portalURL=known.url)
    app = stack.start_velmor(known)
    stack.click(stack.find("push button", "Sign in with Velmor"))
    sign_in_through_browser(stack, known)
    stack.find("list item", "Tunnels")
    assert app.stop() == 0

    # Next time Velmor starts at a portal without a key: the sign-in screen.
    stack.write_settings(portalURL=other.url)
    stack.start_velmor(known)
    stack.click(stack.find("check box", "Advanced"))
    field = stack.find("text", "Portal URL")
    opened = len(stack.opened_urls())

    # Typing changes and keeps the setting, but only Return re-reads the keyring.
    stack.select_all_and_type(field, known.url)
    stack.wait_for(lambda: f"portalURL={known.url}" in stack.settings(), what="the typed address to be saved")
    if stack.find_now("list item", "Tunnels"):
        raise ScreenTestError("typing an address switched screens before Return")
    stack.key("Return")
    stack.find("list item", "Tunnels")
    if len(stack.opened_urls()) != opened:
        raise ScreenTestError("the switch opened the browser")


if __name__ == "__main__":
    run_tests([test_first_sign_in, test_failed_sign_in_shows_red_text,
               test_portal_with_stored_key_switches_without_browser])
