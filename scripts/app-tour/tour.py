"""The headless tour of scripts/app: Velmor against the dev stack's test portal, one
screenshot per screen. Each file steps/NN_name.py defines run(tour); they run in name
order, each from where the previous one left the window. A failed step is reported (with
a FAILED- screenshot) and the tour goes on; the tour fails when any step failed.

    tour.py OUTPUT_DIR ENVFILE [STEP_NAME...]
"""

import glob
import importlib.util
import os
import sys
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "app", "screen"))
import test_tray  # noqa: E402
from velmor_screen import Stack  # noqa: E402


class DevPortal:
    """The dev stack's portal, in the harness's Portal shape (browse, requests)."""

    def __init__(self, env):
        import ssl
        self.url = env["DEVSTACK_PORTAL_URL"]
        self.root = "https://" + env["DEVSTACK_PORTAL_ADDR"]
        self.ca_file = env["DEVSTACK_PORTAL_CA"]
        self.requests_file = os.path.join(env["DEVSTACK_STATE_DIR"], "portal", "requests.jsonl")
        self.tls = ssl.create_default_context(cafile=self.ca_file)

    from velmor_screen import Portal as _Portal
    requests = _Portal.requests
    browse = _Portal.browse
    add_switch = _Portal.add_switch


class Tour:
    def __init__(self, stack, portal, env, output):
        self.stack = stack
        self.portal = portal
        self.env = env
        self.output = output
        self.app = None
        self.shots = []

    def shot(self, name):
        """A screenshot of the main window as OUTPUT/name.png."""
        window = self.stack.main_window(self.app)
        path = self.stack.screenshot(os.path.join(self.output, name + ".png"), window)
        self.shots.append(path)
        print(f"  screenshot {path}", flush=True)
        return path

    def select(self, title):
        """Clicks a sidebar item and waits until it is selected."""
        item = self.stack.find("list item", title, self.app)
        self.stack.click(item)
        self.stack.wait_for(lambda: self.stack.is_selected(self.stack.find_now("list item", title, self.app)),
                            what=f"{title!r} to be selected")


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                env[key] = value
    return env


def main():
    output, envfile, *only = sys.argv[1:]
    os.makedirs(output, exist_ok=True)
    env = read_env(envfile)
    steps = sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "steps", "*.py")))
    failed = []
    with Stack(artifacts=output) as stack:
        portal = DevPortal(env)
        stack.write_settings(portalURL=portal.url, riviriveviBinaryPath=os.environ["VELMOR_TOUR_RIVIRIVEVI"])
        tour = Tour(stack, portal, env, output)
        # A test tray stands in for the desktop's, so the tray icon and its panel show.
        tour.tray = test_tray.Tray(stack.scratch)
        tour.app = stack.start_velmor(portal)
        for path in steps:
            name = os.path.splitext(os.path.basename(path))[0]
            # The sign-in step always runs: every other step starts signed in.
            if only and name not in only and not name.startswith("10_"):
                continue
            spec = importlib.util.spec_from_file_location(f"tour_step_{name}", path)
            module = importlib.util.module_from_spec(spec)
            started = time.monotonic()
            print(f"step {name}", flush=True)
            try:
                spec.loader.exec_module(module)
                module.run(tour)
                print(f"  ok ({time.monotonic() - started:.1f}s)", flush=True)
            except Exception:
                failed.append(name)
                traceback.print_exc()
                try:
                    stack.screenshot(os.path.join(output, f"FAILED-{name}.png"))
                except Exception:
                    pass
                print(f"  FAILED", flush=True)
        if failed:
            sys.stderr.write("--- accessibility tree ---\n" + stack.dump(tour.app) + "\n")
            sys.stderr.write(f"--- Velmor log ---\n{tour.app.log()}\n")
    if failed:
        print(f"tour: {len(failed)} step(s) failed: {', '.join(failed)}", flush=True)
        sys.exit(1)
    print(f"tour: all steps passed; screenshots in {output}", flush=True)


if __name__ == "__main__":
    main()
