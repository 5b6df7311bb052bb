#pragma once

#include "sti/Address.h"
#include "sti/Status.h"

// Small utilities of the Ant transport; no state.
namespace AntHelper {

// The address and port the socket is bound to, as peers should be told:
// a socket bound to all addresses reports the machine's local IPv4
// address. 6 when the socket has no port yet (address unchanged).
EStatus getLocalAddress(int socket, sti::CFullIPAddress& address);

// Connects the user's TCP descriptor to a new loopback peer and returns
// that peer's descriptor (the transport's end of the pair) in `accepted`.
// Only the user's own connection is accepted: another local process that
// reaches the short-lived listener first is turned away.
EStatus connectLoopbackPair(int userSocket, int& accepted);

// Joins the user's descriptor to a pair whose other end is closed at once:
// the user reads the end of the stream (a connect that got no connection).
EStatus endUserStream(int userSocket);

}  // namespace AntHelper
