"""Settings: the portal address, the rivirivevi executable in use, the account."""


def run(tour):
    stack, app = tour.stack, tour.app
    tour.select("Settings")
    stack.find("text", "Portal URL", app)
    stack.find("push button", "Re-check", app)
    stack.find("push button", "Manage Account…", app)
    tour.shot("60-settings")
