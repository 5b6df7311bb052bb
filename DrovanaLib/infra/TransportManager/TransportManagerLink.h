#pragma once

// The transport manager as the message-service client sees it: the client's
// thread start-up creates one (through the factory Install registers) and
// hands it the service's answers; the transport thread asks the client for
// peer addresses and connection set-up through it. Owns the facade and
// stops the transport thread when the client lets it go.

#include "TransportManager/TransportManager.h"
#include "VE2Service/IM2Service.h"

class CTransportManagerLink : public VE2Service::ITransportManagerLink, public ITransportServiceClient {
 public:
  // Makes every client started from now on create its transport manager
  // with these timings.
  static void Install(const STransportTimings& timings = STransportTimings());
  // The link the client of this process holds, or null.
  static CTransportManagerLink* OfClient(VE2Service::CIM2Service& client);

  CTransportManagerLink(VE2Service::CIM2Service& client, const STransportTimings& timings);
  ~CTransportManagerLink() override;

  CTransportManager& Manager() { return m_manager; }
  bool Started() const { return m_started; }

  // Service answers (on the client's thread).
  void OnConnectionRequestReply(unsigned int context, unsigned int token, unsigned char status) override;
  void OnInitiateDownload(unsigned int context, const CMsgAddr& peer, unsigned long long token,
                          const sti::CFullIPAddress& handshakeServer) override;
  void OnInitiateUpload(unsigned int context, const CMsgAddr& peer, unsigned long long token,
                        IUploadCallback* callback, const sti::CFullIPAddress& handshakeServer) override;
  void OnUserIDReply(const CServiceUID& user, const CServiceUID& file, const CMsgAddr& userID) override;

  // Requests of the transport thread, sent through the client.
  bool UserIDRequest(const TransportUID& peer, const TransportUID& file) override;
  void RequestConnection(TransportPeerAddress peerAddress, unsigned int context) override;

 private:
  VE2Service::CIM2Service& m_client;
  CTransportManager m_manager;
  bool m_started = false;
};
