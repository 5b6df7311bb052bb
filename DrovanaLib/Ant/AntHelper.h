#pragma once

#include "sti/Address.h"
#include "sti/Status.h"

// Small utilities of the Ant transport; no state.
namespace AntHelper {

// The address and port the socket is bound to, as peers should be told:
// a socket bound to all addresses reports the machine's local IPv4
// address. 6 when the socket has no port yet (address unchanged).
EStatus getLocalAddress(int socket, sti::CFullIPAddress& address);

}  // namespace AntHelper
