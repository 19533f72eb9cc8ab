"""The tray icon's panel, the account footer and the settings screen on the real Velmor,
with a test tray on the session bus and tunnels that go online through the dev stack."""

import functools
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.request
import uuid

import pyatspi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_tray  # noqa: E402
from velmor_screen import ROOT, Portal, ScreenTestError, run_tests, wait_until  # noqa: E402


class DevStack:
    """scripts/devstack's portal and conduit, and a rivirivevi that tunnels through them."""

    def __init__(self, stack):
        self.dir = os.path.join(stack.scratch, "devstack")
        os.makedirs(self.dir)
        self.envfile = os.path.join(self.dir, "env")
        subprocess.run([os.path.join(ROOT, "scripts", "devstack"), "start", self.envfile], check=True,
                       env={**os.environ, "BUILD_DIR": stack.build_dir,
                            "DEVSTACK_STATE_DIR": os.path.join(self.dir, "state")},
                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "devstack.log"), "w"))
        self.env = {}
        with open(self.envfile) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                self.env[key] = value
        self.url = self.env["DEVSTACK_PORTAL_URL"]
        self.root = "https://" + self.env["DEVSTACK_PORTAL_ADDR"]
        self.ca_file = self.env["DEVSTACK_PORTAL_CA"]
        self.requests_file = os.path.join(self.env["DEVSTACK_STATE_DIR"], "portal", "requests.jsonl")
        self.tls = ssl.create_default_context(cafile=self.ca_file)
        rivirivevi = os.path.join(stack.build_dir, "bin", "rivirivevi")
        self.rivirivevi = os.path.join(self.dir, "rivirivevi")
        self.keys_log = os.path.join(self.dir, "keys-given")
        # The conduit knows only the dev stack's own key, not the keys the portal issues
        # at sign-in: the wrapper notes the key Velmor gave and tunnels with the stack's.
        # rivirivevi trusts the test portal through SSL_CERT_FILE (VELMOR_TEST_CA_FILE is
        # Velmor's alone).
        with open(self.rivirivevi, "w") as f:
            f.write("#!/bin/sh\n"
                    "printf '%%s\\n' \"$VELMOR_API_KEY\" >> '%s'\n"
                    "VELMOR_API_KEY='%s' SSL_CERT_FILE='%s' exec '%s' \"$@\" --conduit '%s' --cacert '%s' "
                    "--server-name '%s'\n" % (
                        self.keys_log, self.env["DEVSTACK_API_KEY"], self.ca_file, rivirivevi,
                        self.env["DEVSTACK_CONDUIT_ADDR"], self.env["DEVSTACK_CONDUIT_CA"],
                        self.env["DEVSTACK_SERVER_NAME"]))
        os.chmod(self.rivirivevi, 0o755)

    requests = Portal.requests
    browse = Portal.browse

    def keys_given(self):
        try:
            with open(self.keys_log) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def session_keys(self):
        """The bearer keys Velmor's account fetches carried."""
        keys = set()
        for r in self.requests("GET", "/v1/account"):
            for name, value in r.get("headers", {}).items():
                if name.lower() == "authorization":
                    keys.add(value.removeprefix("Bearer "))
        return keys

    def conduit_state(self):
        with urllib.request.urlopen("http://%s/state" % self.env["DEVSTACK_CONTROL_ADDR"], timeout=10) as reply:
            return json.loads(reply.read())

    def stop(self):
        subprocess.run([os.path.join(ROOT, "scripts", "devstack"), "stop", self.envfile],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class LocalSite:
    """The local HTTP server a tunnel shares."""

    def __init__(self):
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=HERE)
        handler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class Setup:
    """One run: dev stack, local site, tray, Velmor with one saved tunnel, signed in."""

    def __init__(self, stack):
        self.stack = stack
        self.cleanups = []
        self.dev = DevStack(stack)
        self.cleanups.append(self.dev.stop)
        self.site = LocalSite()
        self.cleanups.append(self.site.stop)
        self.tray = test_tray.Tray(stack.scratch)
        self.cleanups.append(self.tray.stop)
        tunnel = {"id": str(uuid.uuid4()).upper(), "name": "docs site", "kind": "port",
                  "target": str(self.site.port), "hostname": ""}
        saved = json.dumps([tunnel], separators=(",", ":")).replace("\\", "\\\\").replace('"', '\\"')
        stack.write_settings(portalURL=self.dev.url, riviriveviBinaryPath=self.dev.rivirivevi,
                             savedTunnels='"%s"' % saved)
        self.app = stack.start_velmor(self.dev)
        self.sign_in()

    def sign_in(self):
        stack = self.stack
        # Counted before the click: a second sign-in must browse its own address, not the
        # first one's (whose callback listener has closed).
        seen = len(stack.opened_urls())
        stack.click(stack.find("push button", "Sign in with Velmor", self.app))
        url = stack.wait_for(lambda: stack.opened_urls()[seen:], what="Velmor to open the sign-in page")[-1]
        self.dev.browse(url)
        stack.find("list item", "Tunnels", self.app)

    def open_panel(self):
        """Clicks the tray icon unless the panel already shows (a second click hides it)."""
        if self.stack.find_now("push button", "Quit Velmor", self.app) is None:
            self.tray.click()
        return self.stack.find("push button", "Quit Velmor", self.app)

    def panel_window(self):
        return test_tray.window_holding(self.stack, self.app, "Quit Velmor")

    def in_panel_now(self, role, name):
        """The panel's own control with this role and name while the panel shows, or None
        (the main window may hold one of the same name)."""
        panel = self.panel_window()
        if panel is None:
            return None
        return pyatspi.findDescendant(panel, lambda n: n.getRoleName() == role and n.name == name
                                      and n.getState().contains(pyatspi.STATE_SHOWING))

    def start_from_panel(self):
        stack = self.stack
        self.open_panel()
        stack.click(wait_until(lambda: self.in_panel_now("push button", "Start"), what="the panel's Start"))
        stack.find("push button", "Stop", self.app, timeout=30)

        # The row's dot (its accessible name is the status) turns online. The panel goes
        # when another window takes the focus, which a slow run can see happen meanwhile
        # (an earlier click's activation of the main window arriving late): then it is
        # opened again to read the row.
        def online():
            self.open_panel()
            return self.in_panel_now("unknown", "Online")

        wait_until(online, timeout=30, what="the panel's row to show Online")
        state = wait_until(lambda: [t for t in self.dev.conduit_state()["tunnels"]], timeout=30,
                           what="the tunnel at the conduit")
        # Started with the session's own key.
        given = self.dev.keys_given()
        if not given or given[-1] not in self.dev.session_keys():
            raise ScreenTestError(f"the tunnel got the key {given[-1:]}, not the session's")
        return state[0]["hostname"]

    def deregistered(self, hostname):
        return [d for d in self.dev.conduit_state()["deletes"] if d["hostname"] == hostname and d["status"] == 200]

    def close(self):
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception:
                pass


def test_panel_start_and_quit(stack):
    setup = Setup(stack)
    try:
        setup.open_panel()
        # The account row, then one row per saved tunnel with its dot and Start.
        stack.find("label", "Velmor", setup.app)
        stack.find("push button", "Open Velmor", setup.app)
        stack.find("push button", "Sign Out", setup.app)
        stack.find("label", "docs site", setup.app)
        stack.find("push button", "Start", setup.app)
        stack.find("unknown", "Stopped", setup.app)

        hostname = setup.start_from_panel()
        stack.screenshot("menubar-panel.png", setup.panel_window())

        stack.click(stack.find("push button", "Quit Velmor", setup.app))
        wait_until(lambda: setup.app.process.poll() is not None, what="Velmor to end")
        if setup.app.process.returncode != 0:
            raise ScreenTestError(f"Velmor ended with {setup.app.process.returncode}")
        wait_until(lambda: setup.deregistered(hostname), timeout=30,
                   what=f"the conduit to record the deregistration of {hostname}")
    finally:
        setup.close()


def test_footer_sign_out_and_portal_submit(stack):
    setup = Setup(stack)
    try:
        app = setup.app
        # The popover: details, plan, links.
        stack.click(stack.find("push button", "Account details", app))
        stack.find("push button", "Check again", app)
        stack.find("push button", "Manage Account…", app)
        stack.screenshot("account-popover.png", stack.main_window(app))
        stack.click(stack.find("push button", "Account details", app))  # the summary again puts it away
        stack.gone("push button", "Check again", app)

        # Sign Out from the footer asks first while a tunnel runs; confirmed, it stops it.
        hostname = setup.start_from_panel()
        stack.click(stack.find("push button", "Open Velmor", app))
        stack.click(stack.find("push button", "Sign Out", app))
        stack.find("label", "1 running tunnel will be stopped.", app)
        stack.screenshot("sign-out-confirmation.png", stack.main_window(app))
        stack.click(stack.find("push button", "Stop Tunnels and Sign Out", app))
        wait_until(lambda: setup.deregistered(hostname), timeout=30, what="the tunnel's deregistration")
        stack.find("push button", "Sign in with Velmor", app)

        # Signed in again: a portal submit in the settings stops the tunnels and reads the
        # keychain for the address again.
        setup.sign_in()
        hostname = setup.start_from_panel()
        stack.click(stack.find("push button", "Open Velmor", app))
        stack.click(stack.find("list item", "Settings", app))
        field = stack.find("text", "Portal URL", app)
        stack.find("label", "Using: " + setup.dev.rivirivevi, app)
        stack.screenshot("settings.png", stack.main_window(app))
        fetches = len(setup.dev.requests("GET", "/v1/account"))
        stack.click(field)
        stack.key("End")
        stack.key("Return")
        wait_until(lambda: setup.deregistered(hostname), timeout=30, what="the tunnel's deregistration")
        wait_until(lambda: len(setup.dev.requests("GET", "/v1/account")) > fetches, what="the account fetched again")

        # An address without a stored key: the window signs out to the sign-in screen.
        stack.select_all_and_type(field, setup.dev.url + "/other")
        stack.key("Return")
        stack.find("push button", "Sign in with Velmor", app)
    finally:
        setup.close()


def test_without_tray(stack):
    # No status-notifier tray on the bus and no X11 tray: the main window alone, and one
    # line in the log that says why.
    portal = stack.start_portal()
    stack.write_settings(portalURL=portal.url)
    app = stack.start_velmor(portal)
    stack.find("push button", "Sign in with Velmor", app)
    lines = [line for line in app.log().splitlines() if "No tray icon:" in line]
    if len(lines) != 1 or "org.kde.StatusNotifierWatcher" not in lines[0]:
        raise ScreenTestError(f"expected one line on the missing tray, got {lines}")


if __name__ == "__main__":
    run_tests([test_panel_start_and_quit, test_footer_sign_out_and_portal_submit, test_without_tray])
