"""Drives the real Velmor the way a person does: the accessibility tree to find controls,
real pointer and keyboard input (xdotool) to act on them, screenshots of the display.

A Stack is one private desktop: an Xvfb display, the accessibility bus, and the test
portal, all inside the private session bus and keyring of scripts/with-keyring (which
also gives the run its own XDG folders, so the user's settings and keys are never
touched). Use it as a context manager:

    with Stack(build_dir) as stack:
        portal = stack.start_portal()
        app = stack.start_velmor(portal_url=portal.url)
        stack.click(stack.find("push button", "Sign in with Velmor"))
        stack.wait_for(lambda: stack.find_now("list item", "Tunnels"), what="the sidebar")
        stack.screenshot("signed-in.png")

Every wait has a time-out and raises with what it waited for; nothing sleeps blindly.
"""

import atexit
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

import pyatspi

DEFAULT_TIMEOUT = 20.0

# An application that does not answer an accessibility call within the library's default
# 0.8 s counts as gone; on a loaded machine Velmor is merely slow.
pyatspi.setTimeout(15000, 30000)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


class ScreenTestError(AssertionError):
    pass


def wait_until(condition, timeout=DEFAULT_TIMEOUT, what="a condition", interval=0.05):
    """Polls condition() until it returns something truthy, which is returned."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the tree changes under us while it is walked
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise ScreenTestError(f"timed out after {timeout:.0f}s waiting for {what}{detail}")
        time.sleep(interval)


_atspi_bus = None


def _start_accessibility_bus():
    """One accessibility bus per test process: pyatspi keeps its first connection, so every
    Stack of the process shares it. Started with no display: the launcher ends with the X
    display it was started on, and each Stack has its own."""
    global _atspi_bus
    if _atspi_bus is None or _atspi_bus.poll() is not None:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        _atspi_bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        atexit.register(_stop_accessibility_bus)


def _stop_accessibility_bus():
    if _atspi_bus is not None and _atspi_bus.poll() is None:
        _atspi_bus.terminate()
        try:
            _atspi_bus.wait(5)
        except subprocess.TimeoutExpired:
            _atspi_bus.kill()


class Portal:
    """The test portal as a child process; its ready line gives its address and files."""

    def __init__(self, program, state_dir, args):
        self.state_dir = state_dir
        os.makedirs(state_dir, exist_ok=True)
        self.process = subprocess.Popen(
            [program, "--state-dir", state_dir, *args],
            stdout=subprocess.PIPE, stderr=open(os.path.join(state_dir, "portal.log"), "w"),
            stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise ScreenTestError(f"test_portal printed no ready line (log in {state_dir})")
        ready = json.loads(line)
        self.url = ready["url"]
        self.root = "https://" + ready["addr"]
        self.ca_file = ready["server_ca"]
        self.requests_file = ready["requests"]
        self.tls = ssl.create_default_context(cafile=self.ca_file)

    def requests(self, method=None, path=None):
        """The requests the portal recorded, oldest first, optionally of one method and path."""
        found = []
        try:
            with open(self.requests_file) as f:
                for line in f:
                    line = line.strip()
                    if not line:
                        continue
                    r = json.loads(line)
                    if (method is None or r.get("method") == method) and (path is None or r.get("path") == path):
                        found.append(r)
        except FileNotFoundError:
            pass
        return found

    def add_switch(self, route_switch):
        """A route switch: {"method", "path", "status", "body", "delay_ms", "times", ...}."""
        request = urllib.request.Request(self.root + "/__test/routes", method="POST",
                                         data=json.dumps(route_switch).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.tls, timeout=10) as reply:
            if reply.status != 204:
                raise ScreenTestError(f"route switch refused: {reply.status}")

    def browse(self, url):
        """Opens url as a browser would: follows the portal's redirect to the application's
        loopback callback and returns the final page's text."""
        handlers = [urllib.request.HTTPSHandler(context=self.tls), urllib.request.ProxyHandler({})]
        opener = urllib.request.build_opener(*handlers)
        try:
            with opener.open(url, timeout=20) as reply:
                return reply.read().decode(errors="replace")
        except urllib.error.HTTPError as error:
            return error.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Velmor:
    """One started Velmor process."""

    def __init__(self, process, log_path):
        self.process = process
        self.log_path = log_path

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


class Stack:
    """A private desktop for screen tests: Xvfb, the accessibility bus, xdotool input."""

    STATE_SHOWING = pyatspi.STATE_SHOWING
    STATE_ACTIVE = pyatspi.STATE_ACTIVE

    def __init__(self, build_dir=None, width=1280, height=800, artifacts=None):
        self.build_dir = os.path.abspath(build_dir or os.environ.get("BUILD_DIR") or os.path.join(ROOT, "build"))
        self.size = (width, height)
        self.scratch = tempfile.mkdtemp(prefix="velmor-screen.")
        # Logs and screenshots outlive the run; everything else goes with it.
        self.artifacts = artifacts or os.environ.get("VELMOR_SCREEN_ARTIFACTS") or os.path.join(
            self.build_dir, "screen-artifacts")
        os.makedirs(self.artifacts, exist_ok=True)
        # Velmor's own settings scope and temporary folder (where its single-instance
        # socket lives), so parallel runs and the user's own Velmor never meet.
        self.config_home = os.path.join(self.scratch, "config")
        self.tmp_dir = os.path.join(self.scratch, "tmp")
        os.makedirs(self.config_home)
        os.makedirs(self.tmp_dir, mode=0o700)
        self.portals = []
        self.apps = []
        self.display = None
        self._xvfb = None
        self.opened_urls_file = os.path.join(self.scratch, "opened-urls")

    # --- the desktop -------------------------------------------------------------
    def __enter__(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise ScreenTestError("no session bus: run the test inside scripts/with-keyring")
        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise ScreenTestError("Xvfb did not start")
        self.display = ":" + number
        os.environ["DISPLAY"] = self.display
        _start_accessibility_bus()
        # The opener the application uses for web addresses: it records them for the test.
        bin_dir = os.path.join(self.scratch, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_urls_file)
        os.chmod(opener, 0o755)
        self.bin_dir = bin_dir
        return self

    def __exit__(self, *exc):
        for app in self.apps:
            app.stop()
        for portal in self.portals:
            portal.stop()
        if self._xvfb and self._xvfb.poll() is None:
            self._xvfb.terminate()
            try:
                self._xvfb.wait(5)
            except subprocess.TimeoutExpired:
                self._xvfb.kill()
        shutil.rmtree(self.scratch, ignore_errors=True)
        return False

    # --- programs ----------------------------------------------------------------
    def start_portal(self, *args):
        program = os.path.join(self.build_dir, "testpeers", "portal", "test_portal")
        portal = Portal(program, os.path.join(self.scratch, f"portal-{len(self.portals) + 1}"), list(args))
        self.portals.append(portal)
        return portal

    def write_settings(self, **values):
        """Writes Velmor's settings (QSettings keys) into this run's own config folder."""
        folder = os.path.join(self.config_home, "Velmor")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Velmor.conf"), "w") as f:
            f.write("[General]\n")
            for key, value in values.items():
                f.write(f"{key}={value}\n")

    def settings(self):
        """Velmor's settings file as text ("" before it wrote one)."""
        try:
            with open(os.path.join(self.config_home, "Velmor", "Velmor.conf")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_velmor(self, portal=None, wait_window=True, extra_env=None):
        """Starts Velmor; with a portal, trusts its CA. Returns a Velmor once its main
        window is in the accessibility tree (unless wait_window is false)."""
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "PATH": self.bin_dir + os.pathsep + env.get("PATH", ""),
            "QT_QPA_PLATFORM": "xcb",
            "XDG_CONFIG_HOME": self.config_home,
            "TMPDIR": self.tmp_dir,
        })
        env.pop("QT_QUICK_CONTROLS_STYLE", None)
        if portal:
            env["VELMOR_TEST_CA_FILE"] = portal.ca_file
        # Set by scripts/sanitize: libraries to keep loaded until the process ends, so
        # that the leak checker can name them.
        if os.environ.get("VELMOR_SANITIZE_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["VELMOR_SANITIZE_PRELOAD"]
        env.update(extra_env or {})
        log_path = os.path.join(self.scratch, f"velmor-{len(self.apps) + 1}.log")
        process = subprocess.Popen([os.path.join(self.build_dir, "bin", "Velmor")], env=env,
                                   stdout=open(log_path, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        app = Velmor(process, log_path)
        self.apps.append(app)
        if wait_window:
            self.wait_for(lambda: self.main_window(app), what="Velmor's main window")
        return app

    def opened_urls(self):
        try:
            with open(self.opened_urls_file) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    # --- the accessibility tree ----------------------------------------------------
    def application(self, app=None):
        """The accessible application of app's process (or any Velmor)."""
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is None:
                continue
            try:
                if app is not None and child.get_process_id() != app.process.pid:
                    continue
                if child.name == "Velmor" or app is not None:
                    return child
            except Exception:
                continue
        return None

    def main_window(self, app=None):
        application = self.application(app)
        if application is None:
            return None
        for i in range(application.childCount):
            child = application.getChildAtIndex(i)
            if child is not None and child.getRoleName() in ("frame", "window"):
                return child
        return None

    def find_now(self, role, name, app=None, showing=True):
        """The first control with this role name and accessible name, or None."""
        root = self.application(app)
        if root is None:
            return None

        def matches(node):
            try:
                if node.getRoleName() != role or node.name != name:
                    return False
                return not showing or node.getState().contains(pyatspi.STATE_SHOWING)
            except Exception:
                return False

        return pyatspi.findDescendant(root, matches)

    def dump(self, app=None):
        """The accessibility tree as indented "role 'name'" lines, for writing a test."""
        lines = []

        def walk(node, depth):
            try:
                lines.append("  " * depth + f"{node.getRoleName()} {node.name!r}")
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            except Exception as error:
                lines.append("  " * depth + f"<gone: {error}>")

        root = self.application(app)
        if root is not None:
            walk(root, 0)
        return "\n".join(lines)

    def find_all(self, role, app=None):
        root = self.application(app)
        if root is None:
            return []
        return pyatspi.findAllDescendants(root, lambda n: n.getRoleName() == role)

    def find(self, role, name, app=None, timeout=DEFAULT_TIMEOUT):
        return self.wait_for(lambda: self.find_now(role, name, app), timeout=timeout,
                             what=f"a {role} named {name!r}")

    def gone(self, role, name, app=None, timeout=DEFAULT_TIMEOUT):
        self.wait_for(lambda: self.find_now(role, name, app) is None, timeout=timeout,
                      what=f"the {role} named {name!r} to go")

    @staticmethod
    def text_of(node):
        try:
            return node.queryText().getText(0, -1)
        except NotImplementedError:
            return node.name

    @staticmethod
    def is_selected(node):
        return node.getState().contains(pyatspi.STATE_SELECTED)

    @staticmethod
    def is_enabled(node):
        return node.getState().contains(pyatspi.STATE_ENABLED)

    @staticmethod
    def extents(node):
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    def wait_for(self, condition, timeout=DEFAULT_TIMEOUT, what="a condition"):
        return wait_until(condition, timeout, what)

    # --- input ---------------------------------------------------------------------
    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], check=True, env={**os.environ, "DISPLAY": self.display})

    def click(self, node):
        x, y, w, h = self.extents(node)
        if w <= 0 or h <= 0:
            raise ScreenTestError(f"{node.getRoleName()} {node.name!r} has no size on screen")
        self.xdotool("mousemove", x + w // 2, y + h // 2)
        self.xdotool("click", 1)

    def type_text(self, text):
        self.xdotool("type", "--delay", 5, text)

    def key(self, *names):
        self.xdotool("key", *names)

    def select_all_and_type(self, field, text):
        """Clicks into a text field (focus follows the pointer here), replaces its text."""
        self.click(field)
        self.key("ctrl+a")
        self.key("BackSpace")
        self.type_text(text)

    # --- pictures ------------------------------------------------------------------
    def screenshot(self, name, node=None):
        """A PNG of the whole display, or of node's box, into the artifacts folder."""
        path = name if os.path.isabs(name) else os.path.join(self.artifacts, name)
        command = ["import", "-display", self.display, "-window", "root"]
        if node is not None:
            x, y, w, h = self.extents(node)
            command += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        subprocess.run(command + [path], check=True)
        return path


def run_tests(tests):
    """Runs the given test functions in order, each in a fresh Stack; prints each outcome and
    exits non-zero when any failed. A test takes the Stack as its one argument."""
    only = set(sys.argv[1:])
    failed = []
    for test in tests:
        if only and test.__name__ not in only:
            continue
        started = time.monotonic()
        try:
            with Stack() as stack:
                try:
                    test(stack)
                except Exception:
                    try:
                        stack.screenshot(f"FAILED-{test.__name__}.png")
                    except Exception:
                        pass
                    sys.stderr.write("--- accessibility tree ---\n" + stack.dump() + "\n")
                    for app in stack.apps:
                        sys.stderr.write(f"--- Velmor log ({app.log_path}) ---\n{app.log()}\n")
                    raise
            print(f"PASS {test.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
        except Exception as error:
            failed.append(test.__name__)
            print(f"FAIL {test.__name__}: {type(error).__name__}: {error}", flush=True)
    if failed:
        print(f"{len(failed)} failed: {', '.join(failed)}", flush=True)
        sys.exit(1)
