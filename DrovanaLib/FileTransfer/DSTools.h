#pragma once

#include "FileTransfer/TransferStatus.h"

namespace SVTools {

// The sets of transfer statuses on which the engine's decisions turn.
// Stateless; callable from any thread. A value outside a set (the negative
// ones included) answers false.
class DSTools {
 public:
  static bool IsCompleted(TD_STATUS status);
  // Running transfers are the ones that hold a download or upload slot.
  static bool IsRunning(TD_STATUS status);
  static bool IsConnecting(TD_STATUS status);
  static bool IsActive(TD_STATUS status);
  static bool IsFinalStatus(TD_STATUS status);
  static bool IsErrorStatus(TD_STATUS status);
};

}  // namespace SVTools
