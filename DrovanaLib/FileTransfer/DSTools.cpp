/*
 * Sorts transfer statuses into overlapping sets by plain comparison.
 */
#include "FileTransfer/DSTools.h"

namespace SVTools {

bool DSTools::IsCompleted(TD_STATUS status) { return status == TDS_COMPLETED; }

// Each status listed here is also in IsActive; keep the two lists in step when a status is added.
bool DSTools::IsRunning(TD_STATUS status) {
  switch (status) {
    case TDS_CONNECTING:
    case TDS_CONNECTED:
    case TDS_SENDING:
    case TDS_RECEIVING:
      return true;
    default:
      return false;
  }
}

bool DSTools::IsConnecting(TD_STATUS status) {
  return status == TDS_CONNECTING || status == TDS_CONNECTED;
}

// Adds the waiting statuses to the running ones. Suspended, paused, failed and final statuses fall
// to the default and are not active.
bool DSTools::IsActive(TD_STATUS status) {
  switch (status) {
    case TDS_PENDING:
    case TDS_CONNECTING:
    case TDS_CONNECTED:
    case TDS_SENDING:
    case TDS_RECEIVING:
    case TDS_PEER_OFFLINE:
    case TDS_NO_FREE_SLOTS:
    case TDS_AWAITING:
      return true;
    default:
      return false;
  }
}

bool DSTools::IsFinalStatus(TD_STATUS status) {
  return status == TDS_COMPLETED || status == TDS_REMOVED;
}

bool DSTools::IsErrorStatus(TD_STATUS status) {
  switch (status) {
    case TDS_FILE_NOT_FOUND:
    case TDS_FILE_READ_ERROR:
    case TDS_FILE_WRITE_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace SVTools
