#pragma once

#include "FileTransfer/TransferMeasure.h"
#include "FileTransfer/TransferStatus.h"

// Id of no transfer.
constexpr unsigned long INVALID_DS_ID = 0;

// Common base of a download and an upload: id, status, bytes moved so far and
// the speed measurement. The fields carry no lock; the transport thread, the
// service thread and the application's thread write them, and a reader may
// see a value one step old.
class CBasicTransfer {
 public:
  explicit CBasicTransfer(unsigned long id);
  virtual ~CBasicTransfer();

  // Guarded change: a final status stays, and the peer's pause does not
  // replace the local user's.
  virtual void UpdateStatus(TD_STATUS status);

  TD_STATUS GetStatus() const { return m_status; }
  void SetStatus(TD_STATUS status) { m_status = status; }
  unsigned long long GetTransferedSize() const { return m_transferedSize; }
  // Bytes per second while data moves; 0 in every other status.
  double GetSpeed() const;

 protected:
  unsigned long m_id;
  TD_STATUS m_status;
  unsigned long long m_transferedSize;
  CTransferMeasure<CSimpleStrategy> m_measure;
};
