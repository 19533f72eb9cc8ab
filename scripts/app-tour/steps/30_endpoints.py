"""Permanent URLs: the list."""


def run(tour):
    stack, app = tour.stack, tour.app
    tour.select("Permanent URLs")
    stack.find("push button", "Add Permanent URL", app)
    tour.shot("30-endpoints")
