"""The main road of the tunnel screens on the real Velmor against the dev stack (test
portal and test conduit): a tunnel for a local port with a temporary URL, one on a new
permanent URL through the price confirmation and its payment step, a refused creation,
and a folder tunnel chosen through the folder dialog."""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_screen import ROOT, Portal, ScreenTestError, run_tests  # noqa: E402


class DevStack:
    """scripts/devstack in the test's scratch folder, with the portal in Portal's shape."""

    def __init__(self, stack):
        self.stack = stack
        self.envfile = os.path.join(stack.scratch, "devstack.env")
        env = dict(os.environ, BUILD_DIR=stack.build_dir, DEVSTACK_STATE_DIR=os.path.join(stack.scratch, "devstack"))
        subprocess.run([os.path.join(ROOT, "scripts", "devstack"), "start", self.envfile], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = {}
        with open(self.envfile) as f:
            for line in f:
                if "=" in line:
                    key, value = line.rstrip("\n").split("=", 1)
                    self.env[key] = value
        portal = Portal.__new__(Portal)
        portal.url = self.env["DEVSTACK_PORTAL_URL"]
        portal.root = "https://" + self.env["DEVSTACK_PORTAL_ADDR"]
        portal.ca_file = self.env["DEVSTACK_PORTAL_CA"]
        portal.requests_file = os.path.join(self.env["DEVSTACK_STATE_DIR"], "portal", "requests.jsonl")
        import ssl
        portal.tls = ssl.create_default_context(cafile=portal.ca_file)
        portal.stop = self.stop
        self.portal = portal
        stack.portals.append(portal)  # stopped with the stack

        # The client Velmor runs: the stack's conduit and CAs, and the one key the conduit
        # knows (a browser sign-in mints a new key the conduit has never seen).
        build = stack.build_dir
        rivirivevi = os.path.join(build, "bin", "rivirivevi")
        if not os.access(rivirivevi, os.X_OK):
            rivirivevi = os.path.join(build, "rivirivevi", "rivirivevi")
        self.wrapper = os.path.join(stack.scratch, "rivirivevi")
        e = self.env
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"SSL_CERT_FILE='{e['DEVSTACK_PORTAL_CA']}' VELMOR_API_KEY='{e['DEVSTACK_API_KEY']}' "
                    f"exec '{rivirivevi}' \"$@\" --conduit '{e['DEVSTACK_CONDUIT_ADDR']}' "
                    f"--cacert '{e['DEVSTACK_CONDUIT_CA']}' --server-name '{e['DEVSTACK_SERVER_NAME']}'\n")
        os.chmod(self.wrapper, 0o755)

    def stop(self):
        subprocess.run([os.path.join(ROOT, "scripts", "devstack"), "stop", self.envfile],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def conduit_state(self):
        url = "http://" + self.env["DEVSTACK_CONTROL_ADDR"] + "/state"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=10) as reply:
            return json.load(reply)

    def visit(self, url, path):
        """A visitor's GET through the conduit: the status and the body."""
        host = url.split("://", 1)[1].split("/", 1)[0]
        request = urllib.request.Request("http://" + self.env["DEVSTACK_VISITOR_ADDR"] + path, headers={"Host": host})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=10) as reply:
                return reply.status, reply.read().decode(errors="replace")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode(errors="replace")


def local_site(text):
    """A folder with index.html, and an HTTP server for it on a free loopback port."""
    folder = tempfile.mkdtemp(prefix="velmor-site.")
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write(text)
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return folder, server


def signed_in(stack):
    """Velmor on the dev stack, signed in through the browser, on the tunnel list."""
    dev = DevStack(stack)
    stack.write_settings(portalURL=dev.portal.url, riviriveviBinaryPath=dev.wrapper)
    app = stack.start_velmor(dev.portal)
    stack.click(stack.find("push button", "Sign in with Velmor", app))
    url = stack.wait_for(lambda: stack.opened_urls(), what="Velmor to open the sign-in page")[-1]
    dev.portal.browse(url)
    stack.find("label", "No Tunnels Yet", app)
    return dev, app


def online_url(stack, app):
    for node in stack.find_all("push button", app):
        if node.name.startswith("https://"):
            return node.name
    return None


def fill(stack, app, field, text):
    stack.click(stack.find("text", field, app))
    stack.type_text(text)


def test_temporary_url_tunnel(stack):
    dev, app = signed_in(stack)
    folder, server = local_site("<h1>port site</h1>\n")
    try:
        stack.click(stack.find("push button", "New Tunnel", app))
        fill(stack, app, "Local Port", str(server.server_address[1]))
        fill(stack, app, "Name", "Port site")
        stack.click(stack.find("push button", "Create", app))
        stack.gone("label", "New Tunnel", app)

        url = stack.wait_for(lambda: online_url(stack, app), timeout=30, what="the tunnel to come online")
        stack.find("push button", "Stop", app)
        status, body = dev.visit(url, "/index.html")
        if status != 200 or "port site" not in body:
            raise ScreenTestError(f"the visitor got {status} {body!r}")
        dev.visit(url, "/nowhere")

        stack.click(stack.find("label", "Port site", app))  # the header opens the detail
        stack.click(stack.find("push button", "Requests", app))
        stack.find("label", "/nowhere", app)
        stack.find("label", "/index.html", app)
        stack.find("label", "404", app)
        stack.screenshot("tunnel-online-requests.png")

        # Stop deregisters the hostname at the conduit.
        hostname = url.split("://", 1)[1]
        stack.click(stack.find("push button", "Stop", app))
        stack.find("push button", "Start", app)
        stack.find("label", "Stopped", app)
        stack.wait_for(lambda: any(d["hostname"] == hostname for d in dev.conduit_state()["deletes"]),
                       what="the conduit to record the deregistration")

        stack.click(stack.find("push button", "More", app))
        stack.click(stack.find("menu item", "Remove", app))
        stack.find("label", "No Tunnels Yet", app)
        if "Port site" in stack.settings():
            raise ScreenTestError("the removed tunnel is still saved")
    finally:
        server.shutdown()


def test_new_permanent_url_with_payment_step(stack):
    dev, app = signed_in(stack)
    folder, server = local_site("<h1>permanent</h1>\n")
    try:
        stack.click(stack.find("push button", "New Tunnel", app))
        fill(stack, app, "Local Port", str(server.server_address[1]))
        stack.click(stack.find("push button", "New Permanent URL", app))
        fill(stack, app, "Subdomain", "Bad")
        stack.click(stack.find("push button", "Create", app))
        stack.find("label", "Subdomain may only contain lowercase letters, numbers, and hyphens.", app)
        field = stack.find("text", "Subdomain", app)
        stack.select_all_and_type(field, "road-test")
        stack.click(stack.find("push button", "Create", app))

        stack.find("label", "Confirm Permanent URL", app)
        stack.find("label", "$5.00 one time to create", app)
        stack.click(stack.find("push button", "Continue", app))
        # The account has no payment method: the payment step, and nothing sent yet.
        stack.find("label", "Add Payment Method", app)
        if dev.portal.requests("POST", "/v1/payment-methods") or dev.portal.requests("POST", "/v1/endpoints"):
            raise ScreenTestError("Continue sent something to the portal")
        stack.screenshot("payment-step.png")
        stack.click(stack.find("push button", "Add & Activate", app))
        stack.gone("label", "Add Payment Method", app)

        posts = stack.wait_for(lambda: dev.portal.requests("POST", "/v1/endpoints"), what="the creation")
        if json.loads(posts[0]["body"]).get("hostname") != "road-test.via.velmor.test":
            raise ScreenTestError(f"created {posts[0]['body']}")
        payments = dev.portal.requests("POST", "/v1/payment-methods")
        if len(payments) != 1 or json.loads(payments[0]["body"]).get("type") != "test_mode":
            raise ScreenTestError(f"payment method calls: {payments}")
        url = stack.wait_for(lambda: online_url(stack, app), timeout=30, what="the tunnel to come online")
        if "road-test.via.velmor.test" not in url:
            raise ScreenTestError(f"online on {url}")
        stack.find("label", "road-test.via.velmor.test", app)  # named after its hostname
    finally:
        server.shutdown()


def test_refused_creation_returns_to_the_form(stack):
    dev, app = signed_in(stack)
    dev.portal.add_switch({"method": "POST", "path": "/v1/endpoints", "status": 409,
                           "body": json.dumps({"error": "that hostname is reserved"})})
    stack.click(stack.find("push button", "New Tunnel", app))
    fill(stack, app, "Local Port", "3000")
    stack.click(stack.find("push button", "New Permanent URL", app))
    fill(stack, app, "Subdomain", "reserved")
    stack.click(stack.find("push button", "Create", app))
    stack.click(stack.find("push button", "Continue", app))
    stack.click(stack.find("push button", "Add & Activate", app))
    stack.find("label", "that hostname is reserved", app)
    stack.find("label", "New Tunnel", app)
    if stack.text_of(stack.find("text", "Subdomain", app)) != "reserved":
        raise ScreenTestError("the label was not kept")
    # Create works again: back to the confirmation, which Cancel leaves.
    stack.click(stack.find("push button", "Create", app))
    stack.find("label", "Confirm Permanent URL", app)
    stack.click(stack.find("push button", "Cancel", app))
    stack.find("label", "New Tunnel", app)
    stack.click(stack.find("push button", "Cancel", app))
    stack.gone("label", "New Tunnel", app)
    stack.find("label", "No Tunnels Yet", app)


def test_folder_tunnel_through_the_folder_dialog(stack):
    dev, app = signed_in(stack)
    # Alone in a folder of its own, so the dialog lists it without scrolling.
    folder = os.path.join(tempfile.mkdtemp(prefix="velmor-sites."), "site")
    os.makedirs(folder)
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("<h1>served from a folder</h1>\n")
    stack.click(stack.find("push button", "New Tunnel", app))
    stack.click(stack.find("push button", "Folder", app))
    stack.click(stack.find("push button", "Choose\u2026", app))
    # The folder dialog: go to the folder's parent by typing its path, pick the folder,
    # confirm.
    stack.wait_for(lambda: stack.find_now("push button", "Open", app), what="the folder dialog")
    stack.key("ctrl+l")
    stack.type_text(os.path.dirname(folder))
    stack.key("Return")
    name = os.path.basename(folder)

    stack.click(stack.find("label", name, app))
    stack.click(stack.find("push button", "Open", app))
    stack.wait_for(lambda: stack.text_of(stack.find_now("text", "Folder", app)) == folder,
                   what="the chosen folder in the form")
    if stack.text_of(stack.find("text", "Name", app)) != name:
        raise ScreenTestError("the name was not taken from the folder")
    stack.click(stack.find("push button", "Create", app))
    stack.gone("label", "New Tunnel", app)
    url = stack.wait_for(lambda: online_url(stack, app), timeout=30, what="the folder tunnel to come online")
    status, body = dev.visit(url, "/index.html")
    if status != 200 or "served from a folder" not in body:
        raise ScreenTestError(f"the visitor got {status} {body!r}")
    stack.find("label", folder, app)  # the subtitle


if __name__ == "__main__":
    run_tests([test_temporary_url_tunnel, test_new_permanent_url_with_payment_step,
               test_refused_creation_returns_to_the_form, test_folder_tunnel_through_the_folder_dialog])
