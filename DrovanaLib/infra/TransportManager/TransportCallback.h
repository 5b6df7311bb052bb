#pragma once

// What the transport manager asks of the transfer objects it moves data
// for, and the few requests a transfer object sends back through its
// current session. Every call runs on the "TransportManager" thread, except
// the disposed bits (read by the engine's clean-up on other threads) and the
// handle look-up (used by the facade's callers).

#include <atomic>
#include <memory>
#include <string>

#include "TransportManager/DataChannelMessages.h"
#include "VE2Service/ServiceMessages.h"
#include "sti/Status.h"

class CSessionInfoBase;

// The state of a data session as reported through OnStateChange.
enum ESVSessionState : int {
  eSessionNew = -1,
  eSessionClosed = 0,
  eSessionWaiting = 2,
  eSessionRequested = 3,
  eSessionConnecting = 4,
  eSessionConnected = 5,
};

// Who ended a session: 0 this side (or the connection was lost), 1 the peer.
enum EDisconnectInfo : int { eDisconnectLocal = 0, eDisconnectByPeer = 1 };

// The peer's client address on the message service (0: unknown or offline).
typedef unsigned int TransportPeerAddress;

// Transfer objects that the facade's records name must be owned by a
// std::shared_ptr: the thread holds a share while a record runs.
class ITransportCallback : public std::enable_shared_from_this<ITransportCallback> {
 public:
  enum DisposedBit : int {
    eInStore = 1,        // cleared when the transfer leaves the engine's store
    eSessionOpen = 2,    // cleared when a session reports state 0
    eAttached = 4,       // a session is attached
    eConnected = 8,      // a peer is connected
  };

  explicit ITransportCallback(unsigned int id);
  // Withdraws the object's handle, so records still queued for it are dropped.
  virtual ~ITransportCallback();
  ITransportCallback(const ITransportCallback&) = delete;
  ITransportCallback& operator=(const ITransportCallback&) = delete;

  virtual void OnConnectedPeer(TransportPeerAddress peerAddress, const TransportUID& peer) = 0;
  virtual void OnConnectFailed(TransportPeerAddress peerAddress, const TransportUID& peer) = 0;
  virtual void OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) = 0;
  virtual void OnStateChange(ESVSessionState state) = 0;
  virtual void OnAttachedSession() = 0;
  virtual void OnDetachedSession() = 0;
  virtual void OnXMLMessage(const std::string& xml) = 0;
  virtual TransportUID GetPackageUID() = 0;

  unsigned int GetID() const { return m_id; }
  void SetID(unsigned int id) { m_id = id; }
  int SetDisposedBit(DisposedBit bit) { return m_disposed.fetch_or(bit) | bit; }
  int ResetDisposedBit(DisposedBit bit) { return m_disposed.fetch_and(~bit) & ~bit; }
  int GetDisposedBits() const { return m_disposed.load(); }
  bool IsDisposed() const { return m_disposed.load() == 0; }

  void SendXML(const std::string& text);
  void CloseSession(CCloseReason reason);
  // Cuts the session's link to this object (from the object's destructor).
  void notifyCallbackDeleted(ITransportCallback* self);

  CSessionInfoBase* GetSession() const { return m_session; }
  void SetSession(CSessionInfoBase* session) { m_session = session; }

  // The number that command records carry in place of this object's
  // address; never 0, never reused in the process.
  unsigned long long GetHandle() const { return m_handle; }
  // The live object of a handle with a share of its ownership, so that it
  // stays alive while the caller uses it; null once its last owner let go
  // (or when no std::shared_ptr ever owned it).
  static std::shared_ptr<ITransportCallback> Resolve(unsigned long long handle);

 private:
  CSessionInfoBase* m_session = nullptr;
  unsigned int m_id;
  std::atomic<int> m_disposed{eInStore | eSessionOpen};
  unsigned long long m_handle;
};

class IDownloadCallback : public ITransportCallback {
 public:
  IDownloadCallback() : ITransportCallback(0) {}

  virtual EStatus OnReplyFile(const CFileDetails& details) = 0;
  virtual EStatus OnCompletedSegment(const TransportUID& file, CCloseReason reason) = 0;
  virtual void OnChunkStart(const TransportUID& file, unsigned long long chunkStart, unsigned long long chunkSize) = 0;
  virtual void OnPartReceived(const TransportUID& file, unsigned long long chunkStart, unsigned int bytesSoFar) = 0;
  virtual void OnChunkReceived(const TransportUID& file, unsigned long long chunkStart, unsigned int length,
                               const unsigned char* data) = 0;
  virtual void OnConnectionRequestReply(EConnectionReqStatus status) = 0;
  virtual EStatus OnDirectoryListing(const std::string& directory, const sti::vector<DirItem>& listing) {
    return eNotImplemented;
  }
  virtual void SetPrefetch(bool prefetch) = 0;

  // Requests through the attached session's download handler: its status,
  // or 1 when the session has no data connection.
  EStatus RequestPackageDetails(const TransportUID& package);
  EStatus RequestFileDetails(const TransportUID& package, const TransportUID& file);
  EStatus RequestFileSegment(const TransportUID& file, unsigned long long start, unsigned long long end);
  EStatus SendFileError(const TransportUID& file, CCloseReason reason);
};

class IUploadCallback : public ITransportCallback {
 public:
  explicit IUploadCallback(unsigned int id = 0) : ITransportCallback(id) {}

  virtual EStatus OnRequestPackage(const TransportUID& package, const TransportUID& user, CFileDetails& out) = 0;
  virtual EStatus OnRequestFile(const TransportUID& file, CFileDetails& out) = 0;
  virtual void OnChunkSent(const TransportUID& file, unsigned long long chunkStart, unsigned long long chunkSize,
                           ChunkStatus status) = 0;
  virtual void OnChunkPartAck(const TransportUID& file, unsigned long long position) = 0;
  virtual EStatus GetChunk(const TransportUID& file, unsigned long long offset, unsigned int length,
                           unsigned char* buffer, unsigned int& read) = 0;
  virtual EStatus OnListDirectory(const std::string& directory, sti::vector<DirItem>& out) {
    return eNotImplemented;
  }
  virtual int OnGetUploadPriority() = 0;
  virtual void SetFileError(const TransportUID& file, CCloseReason reason) = 0;
};
