/*
 * Keeps a transfer's status and reports its measured speed while bytes move.
 */
#include "FileTransfer/BasicTransfer.h"

// Ids are held in unsigned long, so a platform where that has 4 bytes stops the build here.
static_assert(sizeof(unsigned long) == 8, "transfer ids are 64-bit");

CBasicTransfer::CBasicTransfer(unsigned long id)
    : m_id(id), m_status(TDS_SUSPENDED), m_transferedSize(0) {}

CBasicTransfer::~CBasicTransfer() = default;

void CBasicTransfer::UpdateStatus(TD_STATUS status) {
  if (m_status == TDS_COMPLETED || m_status == TDS_REMOVED) return;
  if (m_status == TDS_PAUSED && status == TDS_PAUSED_BY_PEER) return;
  m_status = status;
}

double CBasicTransfer::GetSpeed() const {
  if (m_status == TDS_SENDING || m_status == TDS_RECEIVING) return m_measure.GetSpeed();
  return 0.0;
}
