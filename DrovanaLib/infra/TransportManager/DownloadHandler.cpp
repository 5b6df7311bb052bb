/*
 * Runs the downloading side of a data session. Requests go out as messages, and what the peer
 * sends enters through dispatchMessage, which hands each command to its own handler method. A
 * chunk is announced by onChunkHeader, whose stored values onChunkPart then relies on while it
 * gathers the parts, unpacks them, checks the result and delivers it to the download callback.
 * m_session becomes null once the socket is detached or the peer closes for good, so code that
 * uses it has to test it first.
 */
#include "TransportManager/DownloadHandler.h"

#include <bzlib.h>

#include <cstring>
#include <new>

#include "TransportManager/ChunkChecksum.h"
#include "TransportManager/TransportSessions.h"
#include "main/SettingsManager.h"
#include "net/Dispatcher.h"
#include "sti/CpuPairing.h"
#include "sti/Logger.h"

// A failed allocation leaves a null buffer instead of throwing; onChunkHeader tests both buffers
// and refuses chunks without them.
CDownloadHandler::CDownloadHandler(CDownloadSessionInfo* session)
    : CTransportManagerHandler(session),
      m_decodedBuffer(new (std::nothrow) unsigned char[kDecodedCapacity]),
      m_encodedBuffer(new (std::nothrow) unsigned char[kEncodedCapacity]) {}

CDownloadHandler::~CDownloadHandler() = default;

CDownloadSessionInfo* CDownloadHandler::GetSessionInfo() const {
  return static_cast<CDownloadSessionInfo*>(m_session);
}

// Null without a session, and possibly with one, so callers test the result before each use.
IDownloadCallback* CDownloadHandler::downloader() const {
  return m_session ? GetSessionInfo()->GetDownloader() : nullptr;
}

bool CDownloadHandler::connected() const { return m_session && m_session->GetState() == eSessionConnected; }


// --- requests ------------------------------------------------------------------------------

EStatus CDownloadHandler::RequestPackageDetails(const TransportUID& package) {
  LOG_DEBUG << "-CDownloadHandler::RequestPackageDetails";
  LOG_DEBUG << "[" << tokenTag() << "] Requesting file";
  CRequestPackageDetailsMsg message;
  message.PackageID = package;
  message.UserID = CSettingsManager::Singleton::Instance()->GetMyGUID();
  return WriteMessage(message, ePriorityNormal);
}

// The status tells only how the write went; the answer comes later, through onReplyFileDetails.
EStatus CDownloadHandler::RequestFileDetails(const TransportUID& package, const TransportUID& file) {
  LOG_DEBUG << "-CDownloadHandler::RequestFileDetails";
  LOG_DEBUG << "[" << tokenTag() << "] Requesting file";
  CRequestFileDetailsMsg message;
  message.PackageID = package;
  message.FileID = file;
  return WriteMessage(message, ePriorityNormal);
}

// The data follows as chunks, either a header with parts or a single CFileChunkMsg, and
// onSegmentCompleted reports the end of the segment.
EStatus CDownloadHandler::RequestFileSegment(const TransportUID& file, unsigned long long start,
                                             unsigned long long end) {
  LOG_DEBUG << "CDownloadHandler::RequestFileSegment";
  CRequestFileSegmentMsg message;
  message.File = file;
  message.Start = start;
  message.End = end;
  return WriteMessage(message, ePriorityNormal);
}

// Uses the message that also ends a segment in the other direction: here it carries the
// downloader's reason to the peer.
EStatus CDownloadHandler::SendFileError(const TransportUID& file, CCloseReason reason) {
  LOG_DEBUG << "-CDownloadHandler::SendFileError";
  LOG_DEBUG << "[" << tokenTag() << "] Requesting file";
  CFileSegmentCompletedMsg message;
  message.FileID = file;
  message.Reason = reason;
  return WriteMessage(message, ePriorityNormal);
}

// --- socket events -------------------------------------------------------------------------

EStatus CDownloadHandler::notifySocketConnected() {
  LOG_DEBUG << "cdownloadhandler::notifysocketconnected";
  if (!m_session) return eSuccess;
  sendWithoutDelay();
  // Set before the peer is announced, so whatever OnConnectedPeer sets off already finds the
  // session connected.
  SetState(eSessionConnected);
  OnConnectedPeer();
  int idleMs = GetSessionInfo()->GetDownloadsManager().Timings().downloadIdleMs;
  disconnectOnTimeout(sti::TimeDiff(idleMs, sti::MILLISECONDS));
  return eSuccess;
}

EStatus CDownloadHandler::notifySocketDetach(DetachReason) {
  CDownloadSessionInfo* session = GetSessionInfo();
  if (!session) return eSuccess;
  // Cleared before the notifications, so a call back into this handler finds no session; the local
  // copy serves the rest of the method.
  m_session = nullptr;
  if (session->GetState() != eSessionClosed && session->GetCallback())
    session->GetCallback()->OnDisconnectedPeer(eDisconnectLocal, eCloseConnectionLost);
  session->notifySocketDisconnect();
  return eSuccess;
}

void CDownloadHandler::onConnectFailed() {
  // Kept from before the base call, so the downloads manager is told even if that call clears
  // m_session.
  CDownloadSessionInfo* session = GetSessionInfo();
  CTransportManagerHandler::onConnectFailed();
  // Left in "connecting" the download would wait forever: try again later.
  if (session) session->GetDownloadsManager().OnDataConnectFailed(session);
}

// --- dispatch ------------------------------------------------------------------------------

EStatus CDownloadHandler::dispatchMessage(const CSVDataMessageHeader& header, Stream* stream) {
  switch (header.GetCommand()) {
    case eCmdFileChunk:
      return readAndHandle(stream, this, &CDownloadHandler::onFileChunk);
    case eCmdReplyFileDetails:
      return readAndHandle(stream, this, &CDownloadHandler::onReplyFileDetails);
    case eCmdFileSegmentCompleted:
      return readAndHandle(stream, this, &CDownloadHandler::onSegmentCompleted);
    case eCmdCloseSession:
      return readAndHandle(stream, this, &CDownloadHandler::onCloseSession);
    case eCmdDirectoryListingReply:
      return readAndHandle(stream, this, &CDownloadHandler::onDirectoryListing);
    case eCmdXML:
      return readAndHandle(stream, this, &CDownloadHandler::onXML);
    case eCmdChunkHeader:
      return readAndHandle(stream, this, &CDownloadHandler::onChunkHeader);
    case eCmdChunkPart:
      return readAndHandle(stream, this, &CDownloadHandler::onChunkPart);
    // Commands that this side sends, such as eCmdRequestFileSegment or eCmdChunkPartAck, end here
    // together with unknown numbers and are refused as eInvalidMessage.
    default:
      return HandleMessage(header, stream);
  }
}

EStatus CDownloadHandler::HandleMessage(const CSVDataMessageHeader& header, Stream*) {
  LOG_ERROR << "!!!!!!!!!!!!!!!!!!!!!!! CDownloadHandler::HandleMessage  INVALID MESSAGE command: "
            << static_cast<int>(header.GetCommand());
  return eInvalidMessage;
}

// --- messages ------------------------------------------------------------------------------

EStatus CDownloadHandler::onReplyFileDetails(const CReplyFileDetailsMsg& message) {
  if (!connected()) return eInvalidMessage;
  LOG_DEBUG << "Got ReplyFileDetailsMsg ";
  if (IDownloadCallback* callback = downloader()) callback->OnReplyFile(message.FileDetails);
  return eSuccess;
}

EStatus CDownloadHandler::onSegmentCompleted(const CFileSegmentCompletedMsg& message) {
  if (!connected()) {
    LOG_DEBUG << "Got invalid message";
    return eInvalidMessage;
  }
  LOG_DEBUG << "Done receiving requested file segment";
  IDownloadCallback* callback = downloader();
  // The callback's own status becomes the result of the message; without a callback the message
  // counts as handled.
  return callback ? callback->OnCompletedSegment(message.FileID, message.Reason) : eSuccess;
}

EStatus CDownloadHandler::onCloseSession(const CCloseSessionMsg& message) {
  if (!m_session) return eFail;
  LOG_DEBUG << "[" << tokenTag() << "] Peer sent close message";
  return OnPeerClosed(message.Reason);
}

EStatus CDownloadHandler::onDirectoryListing(const CDirectoryListingReplyMsg& message) {
  if (!m_session) {
    LOG_DEBUG << "Invalid message";
    return eInvalidMessage;
  }
  if (!connected()) return eInvalidMessage;
  if (IDownloadCallback* callback = downloader()) callback->OnDirectoryListing(message.Directory, message.Listing);
  return eSuccess;
}

EStatus CDownloadHandler::onXML(const CSVXMLMsg& message) {
  LOG_DEBUG << "DownloadHnadler::Handlemessage 1";
  if (!m_session) {
    LOG_DEBUG << "Invalid message";
    return eInvalidMessage;
  }
  if (!connected()) return eInvalidMessage;
  // An exception from the callback stops here: it is logged and the message still counts as
  // handled.
  try {
    if (IDownloadCallback* callback = downloader()) callback->OnXMLMessage(message.XMLMsg);
  } catch (...) {
    LOG_ERROR << "CDownloadHandler - HandleMessage reaching catch(...)";
  }
  return eSuccess;
}

EStatus CDownloadHandler::onChunkHeader(const CChunkHeaderMsg& message) {
  LOG_DEBUG << "DownloadHnadler::Handlemessage 2";
  // Stored before the checks, so even a refused header replaces the previous chunk's values;
  // m_chunkValid then keeps parts from being taken against them.
  m_fileID = message.FileID;
  m_encoding = message.Encoding;
  m_checksum = message.Checksum;
  m_encodedSize = message.EncodedSize;
  m_chunkStart = message.ChunkStart;
  m_chunkSize = message.ChunkSize;
  // Must agree with chunkPartCount: 20000 encoded bytes make 3 parts (8192, 8192 and 3616), and
  // 16384 also make 3, the last one empty.
  m_numParts = message.NumParts;
  // A chunk our buffers cannot hold, or one not cut into parts as every
  // sender cuts them, ends the session before anything is written.
  m_chunkValid = m_numParts == chunkPartCount(m_encodedSize) && m_chunkSize <= kDecodedCapacity &&
                 m_encodedSize <= kEncodedCapacity && m_decodedBuffer && m_encodedBuffer;
  if (!m_chunkValid) {
    LOG_ERROR << "Refused chunk header: size " << m_chunkSize << ", encoded " << m_encodedSize << ", parts "
              << m_numParts;
    return eInvalidMessage;
  }
  if (!m_session) return eSuccess;
  if (!connected()) return eInvalidMessage;
  LOG_DEBUG << "Got CChunkHeaderMsg";
  // Gathering starts again from nothing, so a header that arrives in the middle of a chunk drops
  // the parts received so far.
  m_partsReceived = 0;
  m_receivedSize = 0;
  if (IDownloadCallback* callback = downloader()) callback->OnChunkStart(m_fileID, m_chunkStart, m_chunkSize);
  return eSuccess;
}

// Appends the next part, acknowledges it and reports progress; the last part also triggers
// unpacking, checking, the reply to the peer and delivery. Parts must come in order from 0,
// because each is placed directly behind the previous one and its number is not used to find its
// position.
EStatus CDownloadHandler::onChunkPart(const CChunkPartMsg& message) {
  LOG_DEBUG << "DownloadHnadler::Handlemessage 3";
  unsigned int length = message.part.getSize();
  // Only the last part can be empty: empty parts would let a peer draw an
  // acknowledgement for every few bytes it sends.
  if (!m_chunkValid || message.num != m_partsReceived || message.num >= m_numParts ||
      m_receivedSize + length > m_encodedSize || (length == 0 && message.num + 1 != m_numParts)) {
    LOG_ERROR << "Refused chunk part " << message.num << " of size " << length << " (expected part "
              << m_partsReceived << " of " << m_numParts << ")";
    return eInvalidMessage;
  }
  LOG_DEBUG << tokenTag() << "] got part num " << message.num << " of size " << length;
  ++m_partsReceived;
  sti::CCpuPairing::instance().DataMoved();
  // The bound checked above fits the buffer, since onChunkHeader accepted no m_encodedSize over
  // kEncodedCapacity. m_receivedSize is 64 bits wide, so adding a part's length could not wrap
  // around that check.
  if (length > 0) std::memcpy(m_encodedBuffer.get() + m_receivedSize, message.part.getBuffer(), length);
  m_receivedSize += length;

  // Confirms that this part arrived, before anything is decoded; whether the whole chunk is good
  // is told separately by CChunkCompleteMsg.
  CChunkPartAckMsg ack;
  ack.FileID = message.FileID;
  ack.num = message.num;
  EStatus st = WriteMessage(ack, ePriorityNormal);
  if (st != eSuccess) return st;

  if (downloader()) {
    if (!connected()) return eInvalidMessage;
    // Progress in decoded bytes, estimated from the share of parts: for a chunk of 65536 in 3
    // parts the first reports 21845 and the last the full 65536. At most 9 parts of a chunk of
    // 67588 are possible, so the product fits 32 bits.
    downloader()->OnPartReceived(m_fileID, m_chunkStart, m_partsReceived * m_chunkSize / m_numParts);
  }
  if (m_partsReceived < m_numParts) return eSuccess;
  m_chunkValid = false;  // complete: no further part belongs to it

  // For bzip2 this is the room on entry and the bytes written on return. Passing the announced
  // size, not the buffer's capacity, makes a stream that unpacks to more fail; one that unpacks to
  // less returns BZ_OK and is caught by the length comparison.
  unsigned int decodedLength = m_chunkSize;
  bool intact = true;
  if (m_encoding == eEncodingBzip2) {
    int result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(m_decodedBuffer.get()), &decodedLength,
                                            reinterpret_cast<char*>(m_encodedBuffer.get()),
                                            static_cast<unsigned int>(m_receivedSize), 0, 0);
    if (result != BZ_OK) {
      LOG_ERROR << "failed bzip 2 decompres";
      return eOutOfBounds;
    }
    intact = decodedLength == m_chunkSize;
  } else if (m_encoding == eEncodingStored) {
    // A stored chunk is its parts: a size that differs cannot be the chunk.
    intact = m_receivedSize == m_chunkSize;
    // Equal sizes make the copy fit on both sides: the parts filled m_chunkSize bytes, and the
    // header check held that size to kDecodedCapacity.
    if (intact) std::memcpy(m_decodedBuffer.get(), m_encodedBuffer.get(), m_chunkSize);
  } else {
    return eNotImplemented;
  }
  // After a size mismatch the decoded buffer does not hold the full chunk, so the checksum is then
  // not computed at all.
  intact = intact && CChunkChecksum::Verify(m_decodedBuffer.get(), m_chunkSize, m_checksum);

  CChunkCompleteMsg complete;
  complete.FileID = message.FileID;
  complete.ChunkStart = m_chunkStart;
  complete.ChunkSize = m_chunkSize;
  // A wrong size or checksum is reported to the peer as a status and the session goes on; a failed
  // bzip2 call or an unknown encoding has already returned an error above.
  complete.Status = intact ? eChunkOK : eChunkCorrupted;
  st = WriteMessage(complete, ePriorityNormal);
  if (st != eSuccess) return st;

  // Session and callback are looked up afresh, because OnPartReceived has run since the last
  // check.
  if (!connected()) return eInvalidMessage;
  IDownloadCallback* callback = downloader();
  if (intact) {
    if (callback) callback->OnChunkReceived(m_fileID, m_chunkStart, m_chunkSize, m_decodedBuffer.get());
  } else {
    LOG_WARN << "Got a corrupted chunk";
    // Length 0 with a null pointer tells the callback that the chunk at this start arrived but
    // cannot be used.
    if (callback) callback->OnChunkReceived(m_fileID, m_chunkStart, 0, nullptr);
  }
  return eSuccess;
}

// Handles a chunk that comes whole in one message, with no parts and no acknowledgement. The
// message names no file, so the callback receives m_fileID as the last chunk header left it.
EStatus CDownloadHandler::onFileChunk(const CFileChunkMsg& message) {
  if (!m_session) return eInvalidMessage;
  if (!connected()) {
    LOG_ERROR << "Got invalid message";
    return eInvalidMessage;
  }
  // No decoded size is announced here, so bzip2 gets the whole buffer as room and returns the real
  // length, which the checksum and the callback then use.
  unsigned int length = sizeof m_chunkBuffer;
  if (message.Encoding == eEncodingBzip2) {
    int result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(m_chunkBuffer), &length,
                                            const_cast<char*>(reinterpret_cast<const char*>(message.Chunk.getBuffer())),
                                            message.Chunk.getSize(), 0, 0);
    if (result != BZ_OK) {
      LOG_ERROR << "failed bzip 2 decompres";
      return eOutOfBounds;
    }
  } else if (message.Encoding == eEncodingStored) {
    length = message.Chunk.getSize();
    if (length > sizeof m_chunkBuffer) return eInvalidMessage;
    if (length > 0) std::memcpy(m_chunkBuffer, message.Chunk.getBuffer(), length);
  } else {
    return eNotImplemented;
  }
  if (!CChunkChecksum::Verify(m_chunkBuffer, length, message.Checksum)) {
    LOG_WARN << "Got a corrupted chunk - ignored";
    // Neither the peer nor the callback hears of the dropped chunk, and success keeps the session
    // going.
    return eSuccess;
  }
  LOG_DEBUG << "Got chunk [" << message.ChunkStart << "," << message.ChunkStart + length << "]";
  if (IDownloadCallback* callback = downloader()) callback->OnChunkReceived(m_fileID, message.ChunkStart, length, m_chunkBuffer);
  return eSuccess;
}

EStatus CDownloadHandler::OnPeerClosed(CCloseReason reason) {
  LOG_DEBUG << "[" << tokenTag() << "] Got a disconnect request from peer. Reason: "
            << static_cast<unsigned int>(reason);
  if (!m_session || m_session->GetState() == eSessionClosed) {
    LOG_DEBUG << "No session";
    return eSuccess;
  }
  // A lost connection counts as a local disconnect even though the reason came in the peer's
  // message.
  OnDisconnectedPeer(reason != eCloseConnectionLost ? eDisconnectByPeer : eDisconnectLocal, reason);
  // Reasons 2 to 10 end the session for good: eClosePaused (4) continues below, while
  // eCloseConnectionLost (1) or an unknown 11 stops here and leaves the session in place.
  if (reason < eCloseCompleted || reason > eCloseNoDownloadSlot) return eSuccess;
  SetState(eSessionClosed);
  CSessionInfoBase* session = m_session;
  // Both links are cut before the delete, so neither object is left pointing at the other, and a
  // later notifySocketDetach finds no session and returns at once.
  m_session = nullptr;
  session->SetSessionHandler(nullptr);
  delete session;
  // Done last, when no member is needed any more, in case unregistering the socket also ends this
  // handler.
  if (CAntSocket* socket = getSocket()) sti::Dispatcher()->UnregisterSocket(socket, true);
  return eSuccess;
}
