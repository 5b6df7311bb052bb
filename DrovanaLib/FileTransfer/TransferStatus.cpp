#include "FileTransfer/TransferStatus.h"

const char* TdStatusName(int status) {
  switch (status) {
    case TDS_CORRUPTED: return "TDS_CORRUPTED";
    case TDS_PENDING: return "TDS_PENDING";
    case TDS_CONNECTING: return "TDS_CONNECTING";
    case TDS_CONNECTED: return "TDS_CONNECTED";
    case TDS_SENDING: return "TDS_SENDING";
    case TDS_RECEIVING: return "TDS_RECEIVING";
    case TDS_PAUSED: return "TDS_PAUSED";
    case TDS_SUSPENDED: return "TDS_SUSPENDED";
    case TDS_COMPLETED: return "TDS_COMPLETED";
    case TDS_FILE_NOT_FOUND: return "TDS_FILE_NOT_FOUND";
    case TDS_REMOVED: return "TDS_REMOVED";
    case TDS_PEER_OFFLINE: return "TDS_PEER_OFFLINE";
    case TDS_NO_FREE_SLOTS: return "TDS_NO_FREE_SLOTS";
    case TDS_PENDING_EMAIL: return "TDS_PENDING_EMAIL";
    case TDS_AWAITING: return "TDS_AWAITING";
    case TDS_EMAIL_ERROR: return "TDS_EMAIL_ERROR";
    case TDS_ERROR: return "TDS_ERROR";
    case TDS_PAUSED_BY_PEER: return "TDS_PAUSED_BY_PEER";
    case TDS_FILE_READ_ERROR: return "TDS_FILE_READ_ERROR";
    case TDS_FILE_WRITE_ERROR: return "TDS_FILE_WRITE_ERROR";
  }
  return "TDS_UNKNOWN";
}
