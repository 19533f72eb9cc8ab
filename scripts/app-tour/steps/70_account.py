"""The account popover of the sidebar footer, then the tray icon's panel."""

import os

import test_tray


def run(tour):
    stack, app = tour.stack, tour.app
    stack.click(stack.find("push button", "Account details", app))
    stack.find("push button", "Check again", app)
    tour.shot("70-account-popover")
    stack.click(stack.find("push button", "Account details", app))
    stack.gone("push button", "Check again", app)

    tour.tray.click()
    stack.find("push button", "Quit Velmor", app)
    panel = stack.wait_for(lambda: test_tray.window_holding(stack, app, "Quit Velmor"), what="the menu-bar panel's window")
    path = stack.screenshot(os.path.join(tour.output, "71-menubar-panel.png"), panel)
    tour.shots.append(path)
    print(f"  screenshot {path}", flush=True)
    tour.tray.click()  # a second click puts the panel away
    stack.gone("push button", "Quit Velmor", app)

