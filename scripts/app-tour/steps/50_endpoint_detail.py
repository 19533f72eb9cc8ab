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

        # Turning a priced add-on off asks first.
        scroll_to(stack, "check box", "Rate Limiting")
        press(stack, "check box", "Rate Limiting")
        settle(stack, stack.find("push button", "Turn Off", app))
        tour.shot("53-add-on-removal-confirmation")
        press(stack, "push button", "Cancel")
        stack.gone("push button", "Turn Off", app)

        # The password sheet.
        scroll_to(stack, "push button", "Set Password…")
        press(stack, "push button", "Set Password…")
        settle(stack, stack.find("push button", "Skip for Now", app))
        stack.type_text("a visitor password")
        tour.shot("54-password-sheet")
        press(stack, "push button", "Skip for Now")
        stack.gone("push button", "Skip for Now", app)

        # The rate-limit sheet with one more rule.
        scroll_to(stack, "push button", "Edit Rate Limits…")
        press(stack, "push button", "Edit Rate Limits…")
        press(stack, "push button", "Add Path Rule")
        settle(stack, stack.find("text", "Path prefix 2", app))
        tour.shot("55-rate-limit-sheet")
        press(stack, "push button", "Cancel")
        stack.gone("push button", "Add Path Rule", app)

        # The top-up confirmation.
        choose(stack, "Top-up size", "50 GB — $25.00")
        press(stack, "push button", "Top Up…")
        settle(stack, stack.find("push button", "Top Up for $25.00", app))
        tour.shot("56-top-up-confirmation")
        press(stack, "push button", "Cancel")
        stack.gone("push button", "Top Up for $25.00", app)

        # The delete confirmation.
        scroll_to(stack, "push button", "Delete Permanent URL")
        press(stack, "push button", "Delete Permanent URL")
        settle(stack, stack.find("label", "Delete this permanent URL?", app))
        tour.shot("57-delete-confirmation")
        press(stack, "push button", "Cancel")
        stack.gone("label", "Delete this permanent URL?", app)

        # The new-tunnel sheet with this hostname chosen.
        scroll_to(stack, "push button", "Start Sharing…")
        press(stack, "push button", "Start Sharing…")
        settle(stack, stack.find("text", "Local Port", app))
        tour.shot("58-new-tunnel-sheet")
        press(stack, "push button", "Cancel")
        stack.gone("text", "Local Port", app)

        press(stack, "push button", "Back")
        stack.find("list item", HOSTNAME, app)
    finally:
        clear_switches(portal)
