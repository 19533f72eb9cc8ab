// Request inspection: the two-way copier that every visitor stream goes through. Besides
// copying, it follows each direction's HTTP/1.x messages as the bytes pass, pairs each
// request with its response and hands one record per exchange to the display. The
// parsing runs in the copying tasks (heads are parsed, bodies only counted through) and
// the records reach the display through one reporting task for all streams, so the copy
// never waits for the display. Inspection is best effort: a direction that meets bytes
// that are not HTTP stops being parsed while the traffic goes on unchanged.
#pragma once

#include <functional>

#include "platform/net/conn.h"
#include "rivirivevi/exchanges.h"

namespace rivirivevi {

// Where paired exchanges go. Called from one reporting task, never from a copy.
using requestSink = std::function<void(const reqEvent&)>;

// Copies visitor -> local and local -> visitor until both directions have ended. The end
// of a direction (end of input, or any read or write error) fully closes the connection
// that direction writes into, which ends the other direction's read as well; by the time
// this returns both connections are closed. Exchanges go to sink, or to display().request
// when sink is empty; records still on their way may reach it after the return.
void snoopProxy(net::Conn& visitor, net::Conn& local, requestSink sink = {});

// Reports the records still on their way and waits until the reporting task has left:
// for the shutdown, once every stream is over, so that no record is lost at the end.
void finishReports();

}  // namespace rivirivevi
