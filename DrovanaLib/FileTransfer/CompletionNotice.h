#pragma once

// Tells the sender of a package received whole that it arrived, when the
// session that carried it may have ended before its close said so (this
// side crashed, was killed or lost the connection right at the end). The
// sender learns a package arrived only from a session of its receiver that
// asks for something of the package and then closes as completed; a close
// with no request reaches none of its uploads. So the notice asks for the
// package document's details (a request any sender answers without sending
// a byte) and closes as completed once the answer came.
//
// Made and owned by the engine, which keeps the packages to tell on disk
// until their sender heard (CTransferManager::RecordCompletion), and frees
// an ended notice once its session let go of it (the transport calls it
// through a plain pointer). Driven on the "TransportManager" thread; every
// entry point but the disposed bits holds the engine lock.

#include "TransportManager/TransportCallback.h"
#include "sti/arrayx.h"

class CCompletionNotice : public IDownloadCallback {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;

  CCompletionNotice(const UID& package, const UID& sender) : m_package(package), m_sender(sender) {}
  ~CCompletionNotice() override;

  const UID& Sender() const { return m_sender; }

  void OnConnectedPeer(TransportPeerAddress peerAddress, const TransportUID& peer) override;
  void OnConnectFailed(TransportPeerAddress, const TransportUID&) override {}
  void OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) override;
  // The disposed bits, as a download keeps them: the engine frees an ended
  // notice once no session holds it.
  void OnStateChange(ESVSessionState state) override {
    if (state == eSessionClosed) ResetDisposedBit(eSessionOpen);
  }
  void OnAttachedSession() override { SetDisposedBit(eAttached); }
  void OnDetachedSession() override { ResetDisposedBit(eAttached); }
  void OnXMLMessage(const std::string&) override {}
  TransportUID GetPackageUID() override { return m_package; }
  EStatus OnReplyFile(const CFileDetails& details) override;
  EStatus OnCompletedSegment(const TransportUID& file, CCloseReason reason) override;
  void OnChunkStart(const TransportUID&, unsigned long long, unsigned long long) override {}
  void OnPartReceived(const TransportUID&, unsigned long long, unsigned int) override {}
  void OnChunkReceived(const TransportUID&, unsigned long long, unsigned int, const unsigned char*) override {}
  void OnConnectionRequestReply(EConnectionReqStatus status) override;
  void SetPrefetch(bool) override {}

 private:
  // Once: the engine forgets the package when `heard` (and every package
  // of its sender when `senderHasNone`), and lets the notice go.
  void End(bool heard, bool senderHasNone = false);

  UID m_package;
  UID m_sender;
  bool m_ended = false;
};
