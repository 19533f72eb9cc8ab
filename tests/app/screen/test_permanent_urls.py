"""The permanent-URL screen and its sheet, on the real Velmor against the test portal."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_screen import ScreenTestError, run_tests  # noqa: E402
from lists_screen import clipboard, open_screen, row_menu, rows_in_order, showing, signed_in  # noqa: E402

FIXTURE_HOSTNAMES = ["shop.via.velmor.test", "api.via.velmor.test", "brisk-otter-7f3a.velmor.test"]


def test_permanent_urls(stack):
    portal, app = signed_in(stack)
    open_screen(stack, "Permanent URLs")
    rows_in_order(stack, FIXTURE_HOSTNAMES)
    stack.find("label", "temporary")
    stack.find("label", "2 active connections")
    stack.screenshot("permanent-urls.png")

    # "Copy URL" leaves exactly the address on the clipboard, temporary ones too.
    row_menu(stack, "shop.via.velmor.test", "Copy URL")
    stack.wait_for(lambda: clipboard(stack) == "https://shop.via.velmor.test", what="the URL on the clipboard")
    row_menu(stack, "brisk-otter-7f3a.velmor.test", "Copy URL")
    stack.wait_for(lambda: clipboard(stack) == "https://brisk-otter-7f3a.velmor.test",
                   what="the temporary URL on the clipboard")

    # A refused deletion: the portal's message in the alert, the row stays.
    portal.add_switch({"method": "DELETE", "path": "/v1/endpoints/{id}", "status": 409,
                       "body": '{"error":"this permanent URL has a running tunnel"}', "times": 1})
    row_menu(stack, "api.via.velmor.test", "Delete\u2026")
    stack.find("label", "Deleting this URL is permanent; the name becomes available to others.")
    stack.click(stack.find("push button", "Delete Permanent URL"))
    stack.find("label", "this permanent URL has a running tunnel")
    stack.click(stack.find("push button", "OK"))
    stack.gone("label", "this permanent URL has a running tunnel")
    stack.find("list item", "api.via.velmor.test")

    # Cancel keeps it; confirmed, the portal deletes it and the row leaves.
    row_menu(stack, "api.via.velmor.test", "Delete\u2026")
    stack.click(stack.find("push button", "Cancel"))
    stack.gone("push button", "Delete Permanent URL")
    row_menu(stack, "api.via.velmor.test", "Delete\u2026")
    stack.click(stack.find("push button", "Delete Permanent URL"))
    stack.gone("push button", "Delete Permanent URL")
    stack.gone("list item", "api.via.velmor.test")
    deletes = portal.requests("DELETE", "/v1/endpoints/102")
    if len(deletes) != 2:
        raise ScreenTestError(f"expected the refused and the confirmed deletion, the portal got {len(deletes)}")
    rows_in_order(stack, ["shop.via.velmor.test", "brisk-otter-7f3a.velmor.test"])

    # A fresh label through the price confirmation and the payment step: the sheet
    # closes on the new permanent URL's detail screen, and the list has it at the end.
    stack.click(stack.find("push button", "Add Permanent URL"))
    stack.find("label", "Add Permanent URL")
    sheet_button = lambda: max(showing(stack, "push button", "Add Permanent URL"), key=lambda n: stack.extents(n)[1])
    stack.click(sheet_button())
    stack.find("label", "Please enter a subdomain.")
    stack.click(stack.find("text", "Subdomain"))
    stack.type_text("fresh-label")
    notes = stack.find("text", "Notes")
    stack.click(notes)
    stack.type_text("made by the screen test")
    stack.wait_for(lambda: stack.text_of(notes) == "made by the screen test", what="the typed notes")
    stack.screenshot("new-permanent-url-sheet.png")
    stack.click(sheet_button())
    stack.find("label", "Confirm Permanent URL")
    stack.find("label", "$5.00 one time to create")
    stack.screenshot("new-permanent-url-confirmation.png")
    stack.click(stack.find("push button", "Continue"))
    stack.find("label", "Add Payment Method")
    stack.click(stack.find("push button", "Add & Activate"))
    stack.gone("label", "Add Payment Method")
    stack.gone("list item", "shop.via.velmor.test")
    stack.find("label", "fresh-label.via.velmor.test")
    created = portal.requests("POST", "/v1/endpoints")
    if [json.loads(r["body"]) for r in created] != [{"hostname": "fresh-label.via.velmor.test",
                                                      "notes": "made by the screen test"}]:
        raise ScreenTestError(f"the portal got these creations: {created}")
    stack.click(stack.find("push button", "Back"))
    rows_in_order(stack, ["shop.via.velmor.test", "brisk-otter-7f3a.velmor.test", "fresh-label.via.velmor.test"])

    # A row opens its detail screen; Back returns to the list.
    stack.click(stack.find("list item", "shop.via.velmor.test"))
    stack.gone("list item", "shop.via.velmor.test")
    stack.find("label", "shop.via.velmor.test")
    stack.click(stack.find("push button", "Back"))
    stack.find("list item", "shop.via.velmor.test")


if __name__ == "__main__":
    run_tests([test_permanent_urls])
