/*
 * Builds the message handler for a newly accepted connection, with a verifier that compares a
 * message's destination with the connection's own address.
 */
#include "VE2Service/CommunicatorAcceptor.h"

#include <new>

#include "sti/Logger.h"

EStatus CNewSockVerifier::VerifyMessage(const CMessageData& message, const CSocketData& socket) {
  if (!message.header) return eInvalidMessage;
  return message.header->DestinationAddr.IsMatching(socket.ownAddr) ? eSuccess : eInvalidMessage;
}

EStatus CNewSockProcessor::ModifyIncomingMessage(CMessageData& message, const CSocketData& socket) {
  // Overwriting the field means that whatever source the sender wrote is not used; a message
  // without a header passes unchanged.
  if (message.header) message.header->SourceAddr = socket.peerAddr;
  return eSuccess;
}

CMsgSockHandler* CCommunicatorAcceptor::createHandler() const {
  return new (std::nothrow) CMsgSockHandler(m_communicator, new (std::nothrow) CNewSockVerifier, nullptr, nullptr,
                                            nullptr, nullptr);
}

EStatus CCommunicatorAcceptor::HandleError(sti::CTCPListenSocket*, EStatus status) {
  LOG_ERROR << "listening socket failed, status " << static_cast<int>(status);
  return status;
}
