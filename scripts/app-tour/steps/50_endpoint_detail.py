"""The permanent-URL detail screen with every section, then each of its sheets and
confirmations. The add-on list is switched at the portal for the length of the step so that
every gated section shows; a refused automatic top-up fills the error row."""

import json
import urllib.request

from test_endpointdetail import choose, press, scroll_to, settle

HOSTNAME = "shop.via.velmor.test"

ADD_ONS = {"plan": "Pro", "has_payment_method": False, "add_ons": [
    {"feature": "password_protection", "label": "Password Protection", "value": 1, "value_label": "On",
     "free": False, "adjustable": True, "billing_period": "monthly",
     "options": [{"value": 0, "label": "Off", "price": 0}, {"value": 1, "label": "On", "price": 3}]},
    {"feature": "rate_limiting", "label": "Rate Limiting", "value": 1, "value_label": "On",
     "free": False, "adjustable": True, "billing_period": "monthly", "note": "Limits apply within a minute of saving",
     "options": [{"value": 0, "label": "Off", "price": 0}, {"value": 1, "label": "On", "price": 4.5}]},
    {"feature": "logs", "label": "Request Logs", "value": 1, "value_label": "7 days", "pending_value": 2,
     "free": True, "adjustable": True, "billing_period": "monthly",
     "options": [{"value": 0, "label": "Off", "price": 0}, {"value": 1, "label": "7 days", "price": 0},
                 {"value": 2, "label": "30 days", "price": 6}]},
    {"feature": "data_transfer", "label": "Data Transfer", "value": 1, "value_label": "100 GB",
     "free": False, "adjustable": True, "billing_period": "monthly",
     "options": [{"value": 1, "label": "100 GB", "price": 0}, {"value": 2, "label": "500 GB", "price": 10},
                 {"value": 3, "label": "1 TB", "price": 18}]},
    {"feature": "custom_domain", "label": "Custom Domain", "value": 0, "value_label": "None",
     "free": False, "adjustable": False, "billing_period": "monthly",
     "options": [{"value": 0, "label": "None", "price": 0}]},
]}


def clear_switches(portal):
    request = urllib.request.Request(portal.root + "/__test/routes", method="DELETE")
    with urllib.request.urlopen(request, context=portal.tls, timeout=10):
        pass


def run(tour):
    stack, app, portal = tour.stack, tour.app, tour.portal
    portal.add_switch({"method": "GET", "path": "/v1/endpoints/{id}/add-ons", "status": 200,
                       "body": json.dumps(ADD_ONS)})
    portal.add_switch({"method": "PATCH", "path": "/v1/account", "status": 503, "times": 1,
                       "body": json.dumps({"error": "billing is in maintenance; try again in a minute"})})
    try:
        tour.select("Permanent URLs")
        press(stack, "list item", HOSTNAME)
        settle(stack, stack.find("label", "Details", app))

        # The error row: a refused change of the automatic top-up.
        scroll_to(stack, "check box", "Auto top-up")
        press(stack, "check box", "Auto top-up")
        scroll_to(stack, "label", "billing is in maintenance; try again in a minute")
        tour.shot("50-endpoint-detail")
        for n, (role, name) in enumerate([
                ("label", "Data transfer this month"),
                ("push button", "Set Password…"),
                ("push button", "View Logs in Browser"),
                ("label", "Connection Log"),
                ("push button", "Delete Permanent URL")], start=1):
            scroll_to(stack, role, name)
            tour.shot(f"50-endpoint-detail-{n}")

        # The purchase sheet and its payment step, then cancelled.
        choose(stack, "Data Transfer", "1 TB — $18.00/mo")
        settle(stack, stack.find("push button", "Enable", app))
        tour.shot("51-add-on-purchase-sheet")
        press(stack, "push button", "Enable")
        settle(stack, stack.find("push button", "Add & Activate", app))
        tour.shot("52-add-on-payment-step")
        press(stack, "push button", "Back")
        press(stack, "push button", "Cancel")
        stack.gone("push button", "Enable", app)

        # Turning a priced add-on off asks first; then the password sheet, the rate-limit
        # sheet with one more rule, the top-up and delete confirmations, the new-tunnel
        # sheet with this hostname chosen: each opened, shot and closed again.
        def sheet(opener, marker, shot, prepare=None, closer="Cancel"):
            scroll_to(stack, *opener)
            press(stack, *opener)
            if prepare:
                prepare()
            settle(stack, stack.find(*marker, app))
            tour.shot(shot)
            press(stack, "push button", closer)
            stack.gone(*marker, app)

        def type_password():
            stack.find("push button", "Skip for Now", app)
            stack.type_text("a visitor password")

        sheet(("check box", "Rate Limiting"), ("push button", "Turn Off"), "53-add-on-removal-confirmation")
        sheet(("push button", "Set Password…"), ("push button", "Skip for Now"), "54-password-sheet",
              prepare=type_password, closer="Skip for Now")
        sheet(("push button", "Edit Rate Limits…"), ("text", "Path prefix 2"), "55-rate-limit-sheet",
              prepare=lambda: press(stack, "push button", "Add Path Rule"))
        choose(stack, "Top-up size", "50 GB — $25.00")
        sheet(("push button", "Top Up…"), ("push button", "Top Up for $25.00"), "56-top-up-confirmation")
        sheet(("push button", "Delete Permanent URL"), ("label", "Delete this permanent URL?"),
              "57-delete-confirmation")
        sheet(("push button", "Start Sharing…"), ("text", "Local Port"), "58-new-tunnel-sheet")

        press(stack, "push button", "Back")
        stack.find("list item", HOSTNAME, app)
    finally:
        clear_switches(portal)
