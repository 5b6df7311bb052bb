#pragma once

// The socket handler of one data session: frames and unframes data-channel
// messages on the session's Ant socket and carries what both sides share
// (reporting the connection, sending XML, closing, the upload priority).
// Used through CDownloadHandler and CUploadHandler. Lives on the
// "TransportManager" thread; it is freed when the loop deletes its socket,
// or at once when it never had one.

#include "AntSocket/AntSocket.h"
#include "TransportManager/DataChannelMessages.h"
#include "TransportManager/SVDataHeaderWriter.h"
#include "TransportManager/SVDataMessageHeader.h"
#include "TransportManager/TransportCallback.h"
#include "net/MessageSocketHandler.h"

class CSessionInfoBase;

class CTransportManagerHandler
    : public sti::CMessageSocketHandler<CAntSocket, CSVDataMessageHeader, sti::SimpleAllocator, sti::SimpleQueue,
                                        sti::MessageHeaderTraits> {
 public:
  typedef sti::CMessageSocketHandler<CAntSocket, CSVDataMessageHeader, sti::SimpleAllocator, sti::SimpleQueue,
                                     sti::MessageHeaderTraits>
      Base;
  typedef CSVDataHeaderWriter HeaderWriter;
  typedef Base::Stream Stream;

  explicit CTransportManagerHandler(CSessionInfoBase* session);
  ~CTransportManagerHandler() override;

  template <class Msg>
  EStatus WriteMessage(const Msg& message, EPriority priority) {
    HeaderWriter writer;
    return Write(message, writer, priority);
  }

  void sendXML(const std::string& text);
  void OnConnectedPeer();
  void OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason);
  void SetState(ESVSessionState state);
  // Ends the session from this side; the close message (unless the reason
  // is 8) leaves before the socket goes. Always 0.
  EStatus closeSession(EDisconnectInfo info, CCloseReason reason);
  EStatus SetPriority(int priority);

  CSessionInfoBase* GetSession() const { return m_session; }
  // The session's token as log lines show it: only its last digits, enough
  // to tell sessions apart (the token is the connection's secret).
  std::string tokenTag() const;
  // Cuts the link both ways (the session is going away without us).
  void unlinkSession();

  EStatus notifySocketDetach(DetachReason reason) override;
  EStatus HandleConnectError(EStatus status) override;
  EStatus HandleConnectTimeout() override;
  EStatus PrepareIncomingMessage(Buffer*) override { return eSuccess; }
  EStatus PrepareOutgoingMessage(Buffer*) override { return eSuccess; }

 protected:
  // Reads the body of an accepted command into its message record.
  template <class Msg>
  static EStatus readBody(Stream* stream, Msg& message) {
    EStatus st = message.Read(*stream);
    if (st == eSuccess && stream->fail()) st = eFail;
    return st;
  }
  // Reads the body of an accepted command and hands it to its handler.
  template <class Msg, class Handler>
  static EStatus readAndHandle(Stream* stream, Handler* self, EStatus (Handler::*handle)(const Msg&)) {
    Msg message;
    EStatus st = readBody(stream, message);
    return st != eSuccess ? st : (self->*handle)(message);
  }
  // A connect that failed or timed out: the transfer object hears
  // OnConnectFailed and the session tries again later.
  virtual void onConnectFailed();
  // Frames go out as written: a part queued behind a small header must not
  // wait for the header's acknowledgement on the local hop to the transport.
  void sendWithoutDelay();
  // Frees a handler that has no socket the loop could delete it with.
  void freeUnattached();

  CSessionInfoBase* m_session;
};
