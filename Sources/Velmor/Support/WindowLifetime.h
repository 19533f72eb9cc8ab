#pragma once

class QWindow;

// A window that is hidden (closed by the user, or hidden by the code) goes away with the
// next turn of the event loop, so the next request for it builds it anew. Works on the
// window as the QWindow that emits visibleChanged: ~QWindow hides a window that is still
// shown, when the parts of a subclass such as QQuickWindow are already gone, and a slot
// that cast it back to the subclass would act on an object that no longer exists.
void deleteWhenHidden(QWindow *window);
