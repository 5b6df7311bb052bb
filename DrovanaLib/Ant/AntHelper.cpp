#include "Ant/AntHelper.h"

#include <vector>

#include "sti/OS.h"

namespace AntHelper {

EStatus getLocalAddress(int socket, sti::CFullIPAddress& address) {
  unsigned int bound = 0;
  unsigned short port = 0;
  EStatus status = STI_OS::getSockAddress(socket, bound, port);
  if (status != eSuccess) return status;
  if (port == 0) return eNotFound;
  address.SetPort(port);
  if (bound != 0) {
    address.SetIP(bound);
    return eSuccess;
  }
  std::vector<unsigned int> addresses;
  status = STI_OS::getLocalIPs(addresses);
  if (status != eSuccess) return status;
  if (addresses.empty()) return eNotFound;
  address.SetIP(addresses.front());
  return eSuccess;
}

}  // namespace AntHelper
