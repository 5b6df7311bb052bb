#pragma once

// The server side of the communicator: accepts connections on a listening
// socket and gives each a handler that checks destinations. The client never
// uses it; tests and server tools do. Lives on the listening thread.

#include "VE2Service/Communicator.h"
#include "net/SocketAcceptor.h"
#include "net/TCPSocket.h"

// Accepts a message only when it is addressed to this connection's side.
class CNewSockVerifier : public IMessageVerifier {
 public:
  // 22 ("Invalid Message") when the destination does not match.
  EStatus VerifyMessage(const CMessageData& message, const CSocketData& socket) override;
};

// Stamps each incoming message with the connection's peer address.
class CNewSockProcessor : public IMsgSockProcessor {
 public:
  EStatus ModifyIncomingMessage(CMessageData& message, const CSocketData& socket) override;
};

class CCommunicatorAcceptor
    : public sti::CSocketAcceptor<sti::CTCPSocket, CMsgSockHandler, sti::CTCPListenSocket> {
 public:
  explicit CCommunicatorAcceptor(CCommunicator* communicator) : m_communicator(communicator) {}
  CMsgSockHandler* createHandler() const override;
  // A broken listening socket stops accepting; the process goes on.
  EStatus HandleError(sti::CTCPListenSocket* socket, EStatus status) override;
  // The acceptor belongs to its creator, not to the listening socket.
  EStatus notifySocketDeleted(sti::CTCPListenSocket*) override { return eSuccess; }

 private:
  CCommunicator* m_communicator;
};
