/*
 * Connects the message-service client with the transport manager in both directions. Install
 * stores the timings and registers createLink, which builds a link for a client; the link's
 * constructor then starts the manager. Service answers are forwarded to the manager unchanged,
 * while requests from the manager go out through the client.
 */
#include "TransportManager/TransportManagerLink.h"

#include <mutex>

#include "sti/Logger.h"

namespace {

// A function-local static is built on first use, so Install also works when called during static
// initialisation.
std::mutex& timingsLock() {
  static std::mutex lock;
  return lock;
}

STransportTimings& installedTimings() {
  static STransportTimings timings;
  return timings;
}

VE2Service::ITransportManagerLink* createLink(VE2Service::CIM2Service& client) {
  STransportTimings timings;
  {
    // The copy is taken under the lock, which is released before the constructor starts the
    // manager.
    std::lock_guard<std::mutex> guard(timingsLock());
    timings = installedTimings();
  }
  return new CTransportManagerLink(client, timings);
}

}  // namespace

void CTransportManagerLink::Install(const STransportTimings& timings) {
  {
    std::lock_guard<std::mutex> guard(timingsLock());
    // Stored before the factory is registered, so a client that starts right afterwards already
    // gets these timings.
    installedTimings() = timings;
  }
  VE2Service::SetTransportManagerFactory(&createLink);
}

CTransportManagerLink* CTransportManagerLink::OfClient(VE2Service::CIM2Service& client) {
  // The cast yields null both when the client has no manager and when it holds another
  // implementation.
  return dynamic_cast<CTransportManagerLink*>(client.GetTransportManager());
}

CTransportManagerLink::CTransportManagerLink(VE2Service::CIM2Service& client, const STransportTimings& timings)
    : m_client(client) {
  // Runs in the body because the manager may call back as soon as it starts, and m_client must be
  // bound by then.
  m_started = m_manager.Init(this, timings) == eSuccess;
  if (!m_started) LOG_ERROR << "The transport manager did not start";
}

CTransportManagerLink::~CTransportManagerLink() {
  // The thread calls back into this object: it ends first.
  m_manager.Done();
}

void CTransportManagerLink::OnConnectionRequestReply(unsigned int context, unsigned int token, unsigned char status) {
  m_manager.OnConnectionRequestReply(context, token, static_cast<EConnectionReqStatus>(status));
}

void CTransportManagerLink::OnInitiateDownload(unsigned int context, const CMsgAddr& peer, unsigned long long token,
                                               const sti::CFullIPAddress& handshakeServer) {
  m_manager.OnInitiateDownload(context, peer, token, handshakeServer);
}

void CTransportManagerLink::OnInitiateUpload(unsigned int context, const CMsgAddr& peer, unsigned long long token,
                                             IUploadCallback* callback, const sti::CFullIPAddress& handshakeServer) {
  m_manager.OnInitiateUpload(context, peer, token, callback, handshakeServer);
}

void CTransportManagerLink::OnUserIDReply(const CServiceUID& user, const CServiceUID& file, const CMsgAddr& userID) {
  m_manager.OnUserIDReply(user, file, userID);
}

// The result matters: on false the download scheduler asks again after the short back-off.
bool CTransportManagerLink::UserIDRequest(const TransportUID& peer, const TransportUID& file) {
  if (m_client.UserIDRequest(peer, file)) return true;
  LOG_DEBUG << "User id request not sent: not signed in";
  return false;
}

void CTransportManagerLink::RequestConnection(TransportPeerAddress peerAddress, unsigned int context) {
  if (!m_client.RequestConnection(peerAddress, context)) LOG_DEBUG << "Connection request not sent: not signed in";
}
