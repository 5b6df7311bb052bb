#include "FileTransfer/CompletionNotice.h"

#include "FileTransfer/FileDetails.h"
#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferManager.h"
#include "sti/Logger.h"

using SVTools::StringTools;

CCompletionNotice::~CCompletionNotice() { notifyCallbackDeleted(this); }

void CCompletionNotice::OnConnectedPeer(TransportPeerAddress, const TransportUID&) {
  CEngineGuard guard;
  SetDisposedBit(eConnected);
  if (m_ended) return;
  LOG_DEBUG << "telling the sender that " << StringTools::fid2str(m_package) << " arrived";
  if (RequestFileDetails(m_package, m_package) == eSuccess) return;
  End(false);
  CloseSession(eCloseLocal);
}

EStatus CCompletionNotice::OnReplyFile(const CFileDetails& details) {
  CEngineGuard guard;
  if (m_ended) return eSuccess;
  // Ended first: the close reports this session's end back at once.
  const bool bound = details.FileID == m_package;
  End(bound);
  // The sender's upload is bound to this session now: the close reaches it.
  CloseSession(bound ? eCloseCompleted : eCloseNoReason);
  return eSuccess;
}

EStatus CCompletionNotice::OnCompletedSegment(const TransportUID&, CCloseReason reason) {
  CEngineGuard guard;
  if (m_ended) return eSuccess;
  // Its document gone, the sender no longer has the package.
  End(reason == eCloseFileNotFound);
  CloseSession(eCloseLocal);
  return eSuccess;
}

void CCompletionNotice::OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) {
  CEngineGuard guard;
  ResetDisposedBit(eConnected);
  if (m_ended) return;
  // Refused as removed or unknown, the package is no upload of the sender's
  // any more: it ended there, and there is nothing left to tell.
  End(info == eDisconnectByPeer && (reason == eCloseRemoved || reason == eCloseNotFoundAtSender));
}

void CCompletionNotice::OnConnectionRequestReply(EConnectionReqStatus status) {
  CEngineGuard guard;
  if (m_ended || status == eConnectionReqAccepted) return;
  // Refused: the sender has no upload for this user at all. Offline: it is
  // told when it asks, once it is back. Either way the session asks no more.
  End(status == eConnectionReqRefused, status == eConnectionReqRefused);
  CTransferManager::Instance()->Links().CancelDownload(m_package, eCloseLocal);
}

void CCompletionNotice::End(bool heard, bool senderHasNone) {
  m_ended = true;
  CTransferManager::Instance()->CompletionNoticeEnded(m_package, this, heard, senderHasNone);
}
