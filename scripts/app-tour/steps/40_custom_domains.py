"""Custom domains: the list with one row expanded, then the new custom-domain sheet."""


def run(tour):
    stack, app = tour.stack, tour.app
    tour.select("Custom Domains")
    stack.find("push button", "Add Domain", app)
    rows = [n for n in stack.find_all("list item", app) if n.name not in ("Tunnels", "Permanent URLs",
                                                                          "Custom Domains", "Settings")]
    # Expand a zone when there is one: its nameservers show the most.
    zone = next((r for r in rows if "Zone" in (r.description or "")), rows[0] if rows else None)
    if zone is not None:
        stack.click(zone)
        stack.wait_for(lambda: stack.find_now("label", "Delegate these nameservers at your registrar:", app)
                       or stack.find_now("label", "Point a CNAME record at:", app),
                       what="the expanded row's DNS instructions")
    tour.shot("40-custom-domains")

    stack.click(stack.find("push button", "Add Domain", app))
    stack.find("label", "Add Custom Domain", app)
    stack.type_text("tunnels.example.com")
    stack.click(stack.find("radio button", "Single \u2014 one hostname via a CNAME record", app))
    stack.find("label", "A TLS certificate will be provisioned automatically once you point a CNAME record at the "
               "address shown after registering.", app)
    tour.shot("41-new-custom-domain-sheet")
    stack.click(stack.find("push button", "Cancel", app))
    stack.gone("label", "Add Custom Domain", app)
    if zone is not None:
        stack.click(zone)  # leave the list as it was
