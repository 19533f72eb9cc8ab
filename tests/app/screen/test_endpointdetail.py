"""The permanent-URL detail screen on the real Velmor against the test portal: opened from
the list, add-ons switched at once and bought through the purchase sheet (with the
test-mode payment method), a cancelled purchase, the visitor password, rate limits with
two path rules, a data-transfer top-up, and a tunnel started on this URL from the screen
through the dev stack."""

import json
import os
import sys
import urllib.request

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_screen import ScreenTestError, run_tests  # noqa: E402
from test_tunnels import local_site, online_url, signed_in as tunnels_signed_in  # noqa: E402
from lists_screen import signed_in  # noqa: E402

SHOP = "shop.via.velmor.test"
SHOP_PATH = "/v1/endpoints/101"


# --- steps shared by the tests -------------------------------------------------------------

def sign_in(stack):
    portal, _ = signed_in(stack)
    return portal


def api(portal, method, path, body=None):
    """One request to the portal with the key Velmor signed in with (a setup step)."""
    key = next(r["headers"]["Authorization"] for r in reversed(portal.requests()) if "Authorization" in r["headers"])
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(portal.url + path, data=data, method=method,
                                     headers={"Authorization": key, "Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=portal.tls) as reply:
        return reply.status


def settle(stack, node):
    """Waits until node stops moving (a pushed page slides in, a sheet opens)."""
    last = [None]

    def same():
        now = stack.extents(node)
        unchanged = now == last[0]
        last[0] = now
        return unchanged
    stack.wait_for(same, what="the layout to settle")


def open_detail(stack, hostname=SHOP):
    stack.click(stack.find("list item", "Permanent URLs"))
    stack.click(stack.find("list item", hostname))
    heading = stack.find("label", "Details")
    settle(stack, heading)
    return heading


# Qt gives a masked field no name of its own.
def password_field(stack):
    return stack.find("password text", "")


def press(stack, role, name):
    """Clicks a control once it has stopped moving (rows appear and are rebuilt as the
    portal answers, so it is looked up again until the click lands). When the window and
    an open sheet both show one of that name ("Back", "Cancel"), the sheet's: sheets come
    after the window in the tree."""
    def attempt():
        shown = [n for n in stack.find_all(role) if n.name == name and n.getState().contains(pyatspi.STATE_SHOWING)]
        if not shown:
            return None
        settle(stack, shown[-1])
        stack.click(shown[-1])
        return shown[-1]
    return stack.wait_for(attempt, what=f"to press the {role} named {name!r}")


def is_checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def sent(portal, method, path):
    """The bodies of the requests of one method and path, as JSON."""
    return [json.loads(r["body"]) if r["body"] else None for r in portal.requests(method, path)]


def scroll_to(stack, role, name):
    """Scrolls the form with the wheel until the control is inside the window (Qt reports
    what the form has scrolled away as not showing). Looked up afresh at every step: a
    reload may rebuild the rows."""
    window = stack.extents(stack.main_window())
    stack.xdotool("mousemove", str(window[0] + window[2] // 2 + 100), str(window[1] + window[3] // 2))
    for _ in range(60):
        node = stack.wait_for(lambda: stack.find_now(role, name, showing=False), what=f"a {role} named {name!r}")
        try:
            x, y, w, h = stack.extents(node)
        except Exception:  # gone while we looked
            continue
        if window[1] + 40 <= y and y + h <= window[1] + window[3] - 10:
            shown = stack.find(role, name)
            settle(stack, shown)
            return shown
        stack.xdotool("click", "5" if y + h > window[1] + window[3] - 10 else "4")
    raise ScreenTestError(f"could not scroll {name!r} into view")


def shown_choice(stack, name):
    """The entry a picker shows."""
    combo = stack.find_now("combo box", name)
    texts = [stack.text_of(combo.getChildAtIndex(i)) for i in range(combo.childCount)] if combo else []
    return next((t for t in texts if t), None)


def choose(stack, name, entry):
    """Opens a picker and clicks one of its entries."""
    scroll_to(stack, "combo box", name)
    press(stack, "combo box", name)
    press(stack, "menu item", entry)


# --- the tests -----------------------------------------------------------------------------

def included_add_ons(has_payment_method=True):
    """The fixture's add-on list with password protection included in the plan."""
    return json.dumps({"plan": "Pro", "has_payment_method": has_payment_method, "add_ons": [
        {"feature": "password_protection", "label": "Password Protection", "value": 0, "value_label": "Off",
         "free": True, "adjustable": True, "billing_period": "monthly",
         "options": [{"value": 0, "label": "Off", "price": 0}, {"value": 1, "label": "On", "price": 0}]},
        {"feature": "rate_limiting", "label": "Rate Limiting", "value": 1, "value_label": "On",
         "free": False, "adjustable": True, "billing_period": "monthly",
         "options": [{"value": 0, "label": "Off", "price": 0}, {"value": 1, "label": "On", "price": 4.5}]},
    ]})


def test_included_add_on_and_password(stack):
    portal = sign_in(stack)
    assert api(portal, "POST", "/v1/payment-methods", {"type": "test_mode"}) == 201
    # The first add-on read says password protection comes with the plan.
    portal.add_switch({"method": "GET", "path": "/v1/endpoints/{id}/add-ons", "status": 200,
                       "body": included_add_ons(), "times": 1})
    open_detail(stack)
    stack.find("label", "Included")
    stack.screenshot("detail-included.png")

    # Switched on at once: the portal gets the level, and the first password is asked for.
    switch = press(stack, "check box", "Password Protection")
    assert not is_checked(switch)
    stack.wait_for(lambda: sent(portal, "PUT", SHOP_PATH + "/entitlements/password_protection") == [{"value": 1}],
                   what="the portal to record the add-on change")
    field = password_field(stack)
    settle(stack, field)
    stack.find("push button", "Skip for Now")
    stack.screenshot("detail-password-sheet.png")
    stack.click(field)
    stack.type_text("correct horse")
    stack.select_all_and_type(stack.find("text", "Session duration (hours)"), "48")
    press(stack, "push button", "Set Password")
    stack.gone("password text", "")
    body = sent(portal, "PUT", SHOP_PATH + "/password")
    if body != [{"password": "correct horse", "jwt_ttl_hours": 48}]:
        raise ScreenTestError(f"the password went out as {body}")
    scroll_to(stack, "label", "A password is set. Visitors must enter it before accessing this URL.")
    stack.find("label", "48h")
    if stack.find_now("label", "correct horse"):
        raise ScreenTestError("the password is shown in clear")

    # Changed: a sheet with the current duration, then a new password.
    scroll_to(stack, "push button", "Change Password…")
    press(stack, "push button", "Change Password…")
    field = password_field(stack)
    settle(stack, field)
    stack.click(field)
    stack.type_text("short")
    stack.key("Return")
    stack.find("label", "Password must be at least 8 characters.")
    stack.click(field)
    stack.type_text(" but now long")
    press(stack, "push button", "Change Password")
    stack.gone("password text", "")
    assert sent(portal, "PUT", SHOP_PATH + "/password")[-1] == {"password": "short but now long", "jwt_ttl_hours": 48}

    # Removed.
    scroll_to(stack, "push button", "Remove Password")
    press(stack, "push button", "Remove Password")
    scroll_to(stack, "label", "No password set. Set one to require visitors to authenticate before accessing this URL.")
    assert len(portal.requests("DELETE", SHOP_PATH + "/password")) == 1


def test_purchase_and_cancel(stack):
    portal = sign_in(stack)
    open_detail(stack)

    # A purchase cancelled: nothing is sent and the switch is off again.
    switch = press(stack, "check box", "Password Protection")
    stack.find("label", "Price: $3.00/mo. Charged a month up front, then monthly. Raising an existing add-on charges only the prorated difference.")
    stack.screenshot("detail-purchase-sheet.png")
    press(stack, "push button", "Cancel")
    stack.gone("push button", "Enable")
    stack.wait_for(lambda: not is_checked(switch), what="the switch to show the add-on's level again")
    assert not portal.requests("PUT", SHOP_PATH + "/entitlements/password_protection")

    # Bought: no payment method on file, so the test-mode one is added first.
    press(stack, "check box", "Password Protection")
    press(stack, "push button", "Enable")
    stack.find("label", "No payment method on file. Select one to continue.")
    stack.screenshot("detail-payment-step.png")
    press(stack, "push button", "Add & Activate")
    stack.wait_for(lambda: portal.requests("PUT", SHOP_PATH + "/entitlements/password_protection"),
                   what="the add-on purchase at the portal")
    assert sent(portal, "POST", "/v1/payment-methods") == [{"type": "test_mode"}]
    stack.wait_for(lambda: is_checked(stack.find("check box", "Password Protection")), what="the add-on to show on")
    # The first password is asked for next; skipping leaves the add-on on without one.
    press(stack, "push button", "Skip for Now")
    stack.gone("password text", "")
    scroll_to(stack, "push button", "Set Password…")

    # A level picked from a picker and then cancelled: the picker shows the old level.
    choose(stack, "Data Transfer", "1 TB — $18.00/mo")
    stack.find("label", "Price: $18.00/mo. Charged a month up front, then monthly. Raising an existing add-on charges only the prorated difference.")
    press(stack, "push button", "Cancel")
    stack.gone("push button", "Enable")
    stack.wait_for(lambda: shown_choice(stack, "Data Transfer") == "100 GB", what="the picker to show 100 GB again")
    assert not portal.requests("PUT", SHOP_PATH + "/entitlements/data_transfer")


def test_rate_limits_and_top_up(stack):
    portal = sign_in(stack)
    assert api(portal, "POST", "/v1/payment-methods", {"type": "test_mode"}) == 201
    open_detail(stack)

    # Two path rules and an overall limit.
    scroll_to(stack, "push button", "Edit Rate Limits…")
    press(stack, "push button", "Edit Rate Limits…")
    overall = stack.find("text", "Overall limit (requests / second)")
    settle(stack, overall)
    stack.select_all_and_type(overall, "50")
    press(stack, "push button", "Add Path Rule")
    stack.select_all_and_type(stack.find("text", "Path prefix 2"), "  /static ")
    stack.select_all_and_type(stack.find("text", "Requests per second 2"), "20")
    stack.screenshot("detail-rate-limit-sheet.png")
    press(stack, "push button", "Save")
    stack.gone("push button", "Add Path Rule")
    body = sent(portal, "PUT", SHOP_PATH + "/rate-limit")
    expected = [{"requests_per_second": 50, "rules": [{"path_prefix": "/api", "requests_per_second": 5},
                                                      {"path_prefix": "/static", "requests_per_second": 20}]}]
    if body != expected:
        raise ScreenTestError(f"the rate limits went out as {body}")
    for text in ("50 req/s", "/static", "20 req/s"):
        scroll_to(stack, "label", text)

    # A top-up of two chunks.
    choose(stack, "Top-up size", "20 GB — $10.00")
    press(stack, "push button", "Top Up…")
    confirm = stack.find("push button", "Top Up for $10.00")
    stack.find("label", "Buy 20 GB of data transfer?")
    settle(stack, confirm)
    stack.screenshot("detail-top-up-confirmation.png")
    press(stack, "push button", "Top Up for $10.00")
    scroll_to(stack, "label", "42.50 GB used of 100.00 GB monthly allowance + 20.00 GB top-up credit.")
    assert sent(portal, "POST", SHOP_PATH + "/data-transfer/topups") == [{"chunks": 2}]


def test_new_tunnel_from_the_detail_screen(stack):
    dev, app = tunnels_signed_in(stack)
    folder, server = local_site("<h1>shop on its permanent URL</h1>\n")
    try:
        open_detail(stack)
        press(stack, "push button", "Start Sharing…")
        # The sheet starts on the existing permanent URL of this screen.
        port = stack.find("text", "Local Port", app)
        settle(stack, port)
        stack.find("label", SHOP, app)
        stack.screenshot("detail-new-tunnel-sheet.png")
        stack.click(port)
        stack.type_text(str(server.server_address[1]))
        press(stack, "push button", "Create")
        stack.gone("text", "Local Port", app)

        press(stack, "list item", "Tunnels")
        url = stack.wait_for(lambda: online_url(stack, app), timeout=30, what="the tunnel to come online")
        if url != "https://" + SHOP:
            raise ScreenTestError(f"online on {url}")
        status, body = dev.visit(url, "/index.html")
        if status != 200 or "shop on its permanent URL" not in body:
            raise ScreenTestError(f"the visitor got {status} {body!r}")
    finally:
        server.shutdown()


if __name__ == "__main__":
    run_tests([test_included_add_on_and_password, test_purchase_and_cancel, test_rate_limits_and_top_up,
               test_new_tunnel_from_the_detail_screen])
