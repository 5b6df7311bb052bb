#pragma once

// The status of one transfer. The numbers cross the C interface unchanged and
// the application mirrors them one to one, so they must never be renumbered.
enum TD_STATUS : int {
  TDS_CORRUPTED = -2,  // reserved for the application's own records; never set here
  TDS_PENDING = 0,
  TDS_CONNECTING = 1,
  TDS_CONNECTED = 2,
  TDS_SENDING = 3,
  TDS_RECEIVING = 4,
  TDS_PAUSED = 5,
  TDS_SUSPENDED = 6,
  TDS_COMPLETED = 7,
  TDS_FILE_NOT_FOUND = 8,
  TDS_REMOVED = 9,
  TDS_PEER_OFFLINE = 10,
  TDS_NO_FREE_SLOTS = 11,
  TDS_PENDING_EMAIL = 12,
  TDS_AWAITING = 13,
  TDS_EMAIL_ERROR = 14,
  TDS_ERROR = 15,
  TDS_PAUSED_BY_PEER = 16,
  TDS_FILE_READ_ERROR = 17,
  TDS_FILE_WRITE_ERROR = 18,
};

// Enumerator name of a status for log lines ("TDS_PENDING"); "TDS_UNKNOWN"
// for a value outside the set.
const char* TdStatusName(int status);

// Why the sender could not send one file of a package, as the C interface
// reports it (SVSGetTransferFileProblem); the numbers cross it unchanged.
enum TD_FILE_PROBLEM : int {
  TDP_NONE = 0,        // none, or not known here
  TDP_UNREADABLE = 1,  // the sender cannot read it; it follows once readable
  TDP_CHANGED = 2,     // changed while it was sent: the version offered is gone
  TDP_MISSING = 3,     // the sender's file is not there
  // As the sender reports it only: changed before any of it was sent, to
  // another size than offered; the version offered is gone.
  TDP_CHANGED_UNSENT = 4,
};
