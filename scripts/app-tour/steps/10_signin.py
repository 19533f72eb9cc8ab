"""Sign-in screen, then the browser sign-in through the test portal; ends on "Tunnels"."""


def run(tour):
    stack, app = tour.stack, tour.app
    button = stack.find("push button", "Sign in with Velmor", app)
    tour.shot("01-sign-in")
    stack.click(stack.find("check box", "Advanced", app))
    stack.find("text", "Portal URL", app)
    tour.shot("02-sign-in-advanced")
    stack.click(button)
    url = stack.wait_for(lambda: stack.opened_urls(), what="Velmor to open the sign-in page")[-1]
    tour.portal.browse(url)
    stack.find("list item", "Tunnels", app)
    tour.shot("03-tunnels")
