"""The custom-domain screen and its sheet, on the real Velmor against the test portal."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_screen import ScreenTestError, run_tests  # noqa: E402
from lists_screen import open_screen, rows_in_order, showing, signed_in  # noqa: E402

FIXTURE_DOMAINS = ["example.org", "corp.example"]


def add_domain(stack, name, type_label):
    stack.click(stack.find("push button", "Add Domain"))
    stack.find("label", "Add Custom Domain")
    field = stack.find("text", "Domain")
    stack.click(stack.find("radio button", type_label))
    stack.select_all_and_type(field, name)
    stack.key("Return")
    stack.gone("label", "Add Custom Domain")
    stack.find("list item", name)


def test_custom_domains(stack):
    portal, app = signed_in(stack)
    open_screen(stack, "Custom Domains")
    rows_in_order(stack, FIXTURE_DOMAINS)

    # A click on a header expands the row: the zone's nameservers in the order received.
    stack.click(stack.find("list item", "corp.example"))
    stack.find("label", "Delegate these nameservers at your registrar:")
    ns = [stack.find("text", n) for n in ("ns1.velmor.test", "ns2.velmor.test")]
    if stack.extents(ns[0])[1] >= stack.extents(ns[1])[1]:
        raise ScreenTestError("the nameservers are not in the portal's order")
    stack.screenshot("custom-domains.png")

    # The sheet: a blank domain cannot be sent; then a zone and a single hostname, each
    # added at the end of the list.
    stack.click(stack.find("push button", "Add Domain"))
    stack.find("label", "Add Custom Domain")
    stack.type_text("   ")  # the field has focus when the sheet opens
    stack.screenshot("new-custom-domain-sheet.png")
    stack.click(max(showing(stack, "push button", "Add Domain"), key=lambda n: stack.extents(n)[1]))
    stack.click(stack.find("push button", "Cancel"))
    stack.gone("label", "Add Custom Domain")

    add_domain(stack, "tunnels.acme.test", "Zone \u2014 subdomains via nameserver delegation")
    add_domain(stack, "app.acme.test", "Single \u2014 one hostname via a CNAME record")
    rows_in_order(stack, FIXTURE_DOMAINS + ["tunnels.acme.test", "app.acme.test"])
    sent = [json.loads(r["body"]) for r in portal.requests("POST", "/v1/custom-domains")]
    if sent != [{"domain": "tunnels.acme.test", "domain_type": "zone"},
                {"domain": "app.acme.test", "domain_type": "single"}]:
        raise ScreenTestError(f"the portal got these registrations: {sent}")
    stack.click(stack.find("list item", "app.acme.test"))
    stack.find("label", "Point a CNAME record at:")
    stack.find("text", "edge.velmor.test")

    # A refused deletion shows the portal's message and keeps the row.
    portal.add_switch({"method": "DELETE", "path": "/v1/custom-domains/{id}", "status": 409,
                       "body": '{"error":"domain is still used by a permanent URL"}', "times": 1})
    deletes = showing(stack, "push button", "Delete Domain\u2026")
    stack.click(deletes[-1])
    stack.find("label", "A domain can't be deleted while a permanent URL still uses it.")
    stack.click(stack.find("push button", "Delete Domain"))
    stack.find("label", "domain is still used by a permanent URL")
    stack.find("push button", "OK")
    stack.screenshot("custom-domain-delete-refused.png")
    stack.click(stack.find("push button", "OK"))
    stack.gone("label", "domain is still used by a permanent URL")
    stack.find("list item", "app.acme.test")

    # Confirmed again, the portal deletes it and the row leaves the list.
    stack.click(deletes[-1])
    stack.click(stack.find("push button", "Delete Domain"))
    stack.gone("list item", "app.acme.test")
    if not portal.requests("DELETE", "/v1/custom-domains/204"):
        raise ScreenTestError("the portal recorded no deletion of app.acme.test")


if __name__ == "__main__":
    run_tests([test_custom_domains])
