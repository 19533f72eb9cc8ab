"""Permanent URLs: the list, then the new permanent-URL sheet and its price confirmation."""


def run(tour):
    stack, app = tour.stack, tour.app
    tour.select("Permanent URLs")
    stack.find("push button", "Add Permanent URL", app)
    tour.shot("30-endpoints")

    stack.click(stack.find("push button", "Add Permanent URL", app))
    stack.find("label", "Add Permanent URL", app)
    stack.click(stack.find("text", "Subdomain", app))
    stack.type_text("preview")
    notes = stack.find("text", "Notes", app)
    stack.click(notes)
    stack.type_text("Staging preview for the design team")
    stack.wait_for(lambda: stack.text_of(notes) == "Staging preview for the design team", what="the typed notes")
    tour.shot("31-new-endpoint-sheet")

    add = max((n for n in stack.find_all("push button", app) if n.name == "Add Permanent URL"),
              key=lambda n: stack.extents(n)[1])
    stack.click(add)
    stack.find("label", "Confirm Permanent URL", app)
    tour.shot("32-new-endpoint-confirmation")
    stack.click(stack.find("push button", "Cancel", app))   # back to the form
    stack.find("label", "Add Permanent URL", app)
    stack.click(stack.find("push button", "Cancel", app))   # closes the sheet
    stack.gone("text", "Subdomain", app)
