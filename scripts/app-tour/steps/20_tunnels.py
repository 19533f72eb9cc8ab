"""Tunnels: the empty list, the new-tunnel sheet for a folder and in each URL mode, the price
confirmation, then a tunnel online with a visitor's requests. Leaves no tunnel behind."""

import http.server
import os
import tempfile
import threading
import urllib.request


def local_site():
    """A local HTTP server on a free loopback port, serving a small folder."""
    folder = tempfile.mkdtemp(prefix="velmor-tour-site.")
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("<h1>Hello from the tour</h1>\n")
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def visit(env, url, path):
    host = url.split("://", 1)[1].split("/", 1)[0]
    request = urllib.request.Request("http://" + env["DEVSTACK_VISITOR_ADDR"] + path, headers={"Host": host})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as error:
        return error.code


def run(tour):
    stack, app = tour.stack, tour.app
    tour.select("Tunnels")
    stack.find("label", "No Tunnels Yet", app)
    tour.shot("20-tunnels-empty")

    server = local_site()
    port = str(server.server_address[1])
    try:
        stack.click(stack.find("push button", "New Tunnel", app))
        stack.click(stack.find("text", "Local Port", app))
        stack.type_text(port)
        stack.click(stack.find("text", "Name", app))
        stack.type_text("Tour site")
        tour.shot("21-new-tunnel-temporary")
        stack.click(stack.find("push button", "Folder", app))
        stack.find("push button", "Choose\u2026", app)
        tour.shot("22-new-tunnel-folder")
        stack.click(stack.find("push button", "Local Port", app))
        stack.click(stack.find("push button", "Existing Permanent URL", app))
        tour.shot("23-new-tunnel-existing")
        stack.click(stack.find("push button", "New Permanent URL", app))
        stack.click(stack.find("text", "Subdomain", app))
        stack.type_text("tour-site")
        tour.shot("24-new-tunnel-new")
        stack.click(stack.find("push button", "Create", app))
        stack.find("label", "Confirm Permanent URL", app)
        tour.shot("25-confirmation")
        stack.click(stack.find("push button", "Cancel", app))
        stack.click(stack.find("push button", "Temporary URL", app))
        stack.click(stack.find("push button", "Create", app))
        stack.gone("label", "New Tunnel", app)

        def online():
            for node in stack.find_all("push button", app):
                if node.name.startswith("https://"):
                    return node.name
            return None

        url = stack.wait_for(online, timeout=30, what="the tunnel to come online")
        for path in ("/", "/index.html", "/missing"):
            visit(tour.env, url, path)
        stack.click(stack.find("label", "Tour site", app))
        stack.click(stack.find("push button", "Requests", app))
        stack.find("label", "/missing", app)
        tour.shot("26-tunnel-online-requests")
        stack.click(stack.find("push button", "Log", app))
        tour.shot("27-tunnel-log")

        stack.click(stack.find("push button", "Stop", app))
        stack.find("push button", "Start", app)
        stack.click(stack.find("push button", "More", app))
        stack.click(stack.find("menu item", "Remove", app))
        stack.find("label", "No Tunnels Yet", app)
    finally:
        server.shutdown()
