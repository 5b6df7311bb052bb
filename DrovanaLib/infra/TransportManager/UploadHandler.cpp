/*
 * Serves a receiving peer over one upload connection, with acknowledgements instead of a loop
 * driving the transfer. dispatchMessage decodes each message into its handler; a segment request
 * sets the range and StartChunk sends a header with part 0. Each onPartAck then sends the next
 * part, and the last one passes through EndChunk to the next chunk. One buffer holds both the
 * chunk being sent and the one read ahead, so a read may start only after the last part was
 * written. Callbacks may end the session, so handlers test it on entry and again where they go on
 * after a callback.
 */
#include "TransportManager/UploadHandler.h"

#include <algorithm>
#include <new>

#include "TransportManager/ChunkChecksum.h"
#include "TransportManager/TransportSessions.h"
#include "net/Dispatcher.h"
#include "sti/CpuPairing.h"
#include "sti/Logger.h"

namespace {

// Turns the status of a refused request into the reason given when the session is closed. A status
// without a case of its own, such as eFail, closes with eCloseNoReason.
CCloseReason reasonOf(EStatus status) {
  switch (status) {
    case eNotFound: return eCloseNotFoundAtSender;
    case eTryLater: return eClosePaused;
    case eIOError: return eCloseFileError;
    case eFileNotFound: return eCloseFileNotFound;
    case eNoSlot: return eCloseNoUploadSlot;
    case eEntryNotFound: return eCloseRemoved;
    default: return eCloseNoReason;
  }
}

// How a segment whose data could not be read ends for the receiver: a
// source whose offered version is gone as "removed" (a receiver that does
// not know this ends the file as unread), one that is gone as "not found".
CCloseReason unreadSegmentReason(EStatus status) {
  switch (status) {
    case eOutOfSync: return eCloseRemoved;
    case eFileNotFound: return eCloseFileNotFound;
    // Covers eIOError from an empty read as well as eFail from a missing callback or buffer.
    default: return eCloseFileError;
  }
}

}  // namespace

// A failed allocation leaves the buffer null instead of throwing; readChunk tests for that and
// returns eFail, so a segment request ends with eCloseFileError.
CUploadHandler::CUploadHandler(CUploadSessionInfo* session)
    : CTransportManagerHandler(session), m_encodedBuffer(new (std::nothrow) unsigned char[kEncodedCapacity]) {}

CUploadHandler::~CUploadHandler() = default;

CUploadSessionInfo* CUploadHandler::GetSessionInfo() const { return static_cast<CUploadSessionInfo*>(m_session); }

// Null when the session is gone as well as when it has no callback, so test every result. Ask
// again after calling out instead of keeping an old pointer.
IUploadCallback* CUploadHandler::uploader() const { return m_session ? GetSessionInfo()->GetUploader() : nullptr; }

bool CUploadHandler::ready(const char* noSession, const char* closing) const {
  if (!m_session) {
    LOG_ERROR << noSession;
    return false;
  }
  if (m_session->GetState() == eSessionClosed) {
    LOG_DEBUG << closing;
    return false;
  }
  return true;
}

// The same test as ready() without the logging, for places where an ended session is an ordinary
// case.
bool CUploadHandler::live() const { return m_session && m_session->GetState() != eSessionClosed; }

// --- socket events -------------------------------------------------------------------------

EStatus CUploadHandler::notifySocketConnected() {
  if (!m_session) return eSuccess;
  sendWithoutDelay();
  SetState(eSessionConnected);
  LOG_DEBUG << "[" << tokenTag() << "] Connected";
  OnConnectedPeer();
  // Fetched after OnConnectedPeer, so a session that ended during that call gives null here and no
  // priority is asked for.
  IUploadCallback* callback = uploader();
  if (!callback) return eSuccess;
  int priority = callback->OnGetUploadPriority();
  LOG_DEBUG << "[" << tokenTag() << "] setting priority to " << priority;
  SetPriority(priority);
  return eSuccess;
}

EStatus CUploadHandler::notifySocketDetach(DetachReason reason) {
  if (m_session) {
    LOG_DEBUG << "[" << tokenTag() << "] Upload socket detached";
    // Must be set before OnPeerClosed, which reads it to decide whether to unregister the socket.
    // OnPeerClosed also frees the session and clears m_session, so the base class call below then
    // runs without one; a session already marked closed is left in place for it.
    m_detaching = true;
    OnPeerClosed(eCloseConnectionLost);
  }
  return CTransportManagerHandler::notifySocketDetach(reason);
}

void CUploadHandler::onConnectFailed() {
  // Kept in a local so that the record can still be freed if the base class call clears m_session.
  CSessionInfoBase* session = m_session;
  CTransportManagerHandler::onConnectFailed();
  // An upload session exists only for its connection.
  if (session) {
    session->SetState(eSessionClosed);
    delete session;
  }
}

// --- dispatch ------------------------------------------------------------------------------

EStatus CUploadHandler::dispatchMessage(const CSVDataMessageHeader& header, Stream* stream) {
  // Commands without a case fall to HandleMessage, which leaves the stream unread and returns
  // eInvalidMessage. A new request type needs a case here and a handler taking its message type.
  switch (header.GetCommand()) {
    case eCmdRequestPackageDetails:
      return readAndHandle(stream, this, &CUploadHandler::onRequestPackage);
    case eCmdRequestFileDetails:
      return readAndHandle(stream, this, &CUploadHandler::onRequestFile);
    case eCmdFileSegmentCompleted:
      return readAndHandle(stream, this, &CUploadHandler::onSegmentCompleted);
    case eCmdCloseSession:
      return readAndHandle(stream, this, &CUploadHandler::onCloseSession);
    case eCmdGetDirectoryListing:
      return readAndHandle(stream, this, &CUploadHandler::onListDirectory);
    case eCmdXML:
      return readAndHandle(stream, this, &CUploadHandler::onXML);
    case eCmdChunkPartAck:
      return readAndHandle(stream, this, &CUploadHandler::onPartAck);
    case eCmdChunkComplete:
      return readAndHandle(stream, this, &CUploadHandler::onChunkComplete);
    case eCmdRequestFileSegment:
      return readAndHandle(stream, this, &CUploadHandler::onRequestSegment);
    default:
      return HandleMessage(header, stream);
  }
}

EStatus CUploadHandler::HandleMessage(const CSVDataMessageHeader& header, Stream*) {
  LOG_ERROR << "!!!!!!!!!!!!!!!!!!!!!!! CUploadHandler::HandleMessage  INVALID MESSAGE command: "
            << static_cast<int>(header.GetCommand());
  return eInvalidMessage;
}

// --- requests ------------------------------------------------------------------------------

EStatus CUploadHandler::onRequestPackage(const CRequestPackageDetailsMsg& message) {
  LOG_DEBUG << "RequestPackageDetailsMsg";
  if (!ready("No session!", "session closing!")) return eSuccess;
  // Only the first request names the peer; a later one with another user id does not replace it.
  if (m_session->GetPeer().IsEmpty()) m_session->SetPeer(message.UserID);
  GetSessionInfo()->GetUploadsManager().SetUploadFile(m_session->GetToken(), message.PackageID);
  CFileDetails details;
  IUploadCallback* callback = uploader();
  EStatus status = callback ? callback->OnRequestPackage(message.PackageID, message.UserID, details) : eNotFound;
  // Closed with the refusal's reason; 0, so that the close frame can leave
  // before the socket goes.
  if (status != eSuccess) return CloseSession(status);
  CReplyFileDetailsMsg reply;
  reply.FileDetails = details;
  EStatus st = WriteMessage(reply, ePriorityNormal);
  LOG_DEBUG << "RequestPackageDetailsMsg done";
  return st;
}

EStatus CUploadHandler::onRequestFile(const CRequestFileDetailsMsg& message) {
  LOG_DEBUG << "Got RequestFileDetailsMsg";
  if (!ready("No session!", "session closing!")) return eSuccess;
  CFileDetails details;
  // The callback gets the details with the file id already filled in and completes the rest.
  details.FileID = message.FileID;
  // Stays in force when there is no callback, and then closes the session with
  // eCloseNotFoundAtSender.
  EStatus status = eNotFound;
  if (IUploadCallback* callback = uploader()) {
    try {
      status = callback->OnRequestFile(message.PackageID, details);
    } catch (...) {
      // An exception from the callback counts as a missing file, so it costs the receiver this
      // file and not the connection.
      status = eFileNotFound;
    }
  }
  if (status == eSuccess) {
    // Asked for again because OnRequestFile may have changed or ended the session. The session is
    // filed under the package the callback reports, not the one named in the message.
    if (IUploadCallback* callback = uploader())
      GetSessionInfo()->GetUploadsManager().SetUploadFile(m_session->GetToken(), callback->GetPackageUID());
    CReplyFileDetailsMsg reply;
    reply.FileDetails = details;
    return WriteMessage(reply, ePriorityNormal);
  }
  // A missing file ends only that file and the session stays open for further requests; the other
  // refusals below close the session. The reply is built here because sendSegmentCompleted would
  // name m_fileID, the file of the current segment.
  if (status == eFileNotFound) {
    CFileSegmentCompletedMsg reply;
    reply.FileID = message.FileID;
    reply.Reason = eCloseFileNotFound;
    return WriteMessage(reply, ePriorityNormal);
  }
  CloseSession(status);
  return eSuccess;
}

EStatus CUploadHandler::sendSegmentCompleted(CCloseReason reason) {
  CFileSegmentCompletedMsg message;
  message.FileID = m_fileID;
  message.Reason = reason;
  return WriteMessage(message, ePriorityNormal);
}

EStatus CUploadHandler::onRequestSegment(const CRequestFileSegmentMsg& message) {
  // The receiver may ask for a new segment in the middle of a chunk: the
  // part then in flight is still acknowledged, before any part sent now.
  if (m_chunkInFlight) {
    // Has to run before m_fileID is overwritten, since the entry pairs the old file with its part.
    // Example: part 3 of file A is in flight when B is requested; (A, 3) is queued, and its late
    // acknowledgement is dropped in onPartAck instead of being compared with B's part 0.
    if (m_supersededParts.size() == kMaxSupersededParts) m_supersededParts.pop_front();
    m_supersededParts.emplace_back(m_fileID, m_partInFlight);
  }
  m_fileID = message.File;
  m_segmentStart = message.Start;
  m_segmentEnd = message.End;
  m_chunkStart = message.Start;
  m_chunkInFlight = false;
  // StartChunk matches a read-ahead by start offset alone, so one left from another file or range
  // with the same offset would be sent as the new segment's data.
  m_haveReadAhead = false;
  // An empty or reversed range reads nothing and is reported as completed at once.
  if (message.Start < message.End) {
    const EStatus started = StartChunk();
    if (started != eSuccess) return sendSegmentCompleted(unreadSegmentReason(started));
    return eSuccess;
  }
  LOG_DEBUG << "Done writing chunks";
  return sendSegmentCompleted(eCloseCompleted);
}

// --- chunks --------------------------------------------------------------------------------

EStatus CUploadHandler::readChunk(unsigned long long start, ChunkRead& out) {
  out = ChunkRead();
  out.start = start;
  IUploadCallback* callback = uploader();
  if (!callback || !m_encodedBuffer) return out.status = eFail;
  // Needs start < m_segmentEnd, or the unsigned difference wraps; StartChunk and readAhead both
  // check that first. For the segment [0, 100000) the first read asks for 65536 bytes and the one
  // at 65536 for the remaining 34464. A shorter read is accepted, and the next chunk starts where
  // it ended.
  unsigned int wanted = static_cast<unsigned int>(std::min<unsigned long long>(m_segmentEnd - start, FILE_CHUNK_SIZE));
  unsigned int size = 0;
  out.status = callback->GetChunk(m_fileID, start, wanted, m_encodedBuffer.get(), size);
  if (out.status != eSuccess) return out.status;
  if (size > FILE_CHUNK_SIZE) {
    LOG_ERROR << "Got chunk for writing: [" << start << "," << start + size << "(m_chunkSize > FILE_CHUNK_SIZE)]";
    size = FILE_CHUNK_SIZE;
  }
  // EndChunk recognises the end of the segment by equality, so a chunk reaching past it would
  // never finish the segment.
  if (start + size > m_segmentEnd) {
    LOG_ERROR << "Got chunk for writing: [" << start << "," << start + size
              << "(m_chunkStart + m_chunkSize > m_segmentEnd)]";
    size = static_cast<unsigned int>(m_segmentEnd - start);
  }
  // Nothing read would never move the segment on.
  if (size == 0) return out.status = eIOError;
  out.size = size;
  // Summed after the cuts above, so the checksum covers exactly the bytes that are sent.
  out.checksum = CChunkChecksum::Compute(m_encodedBuffer.get(), size);
  return eSuccess;
}

void CUploadHandler::readAhead() {
  const unsigned long long next = m_chunkStart + m_chunkSize;
  if (next >= m_segmentEnd || !live()) return;
  // The result is ignored because the status is kept in m_readAhead. A failed read is thus
  // reported only when StartChunk takes it, after the current chunk has been fully acknowledged.
  readChunk(next, m_readAhead);
  m_haveReadAhead = true;
}

EStatus CUploadHandler::StartChunk() {
  LOG_DEBUG << "CUploadHandler::StartChunk";
  if (!m_session) {
    LOG_DEBUG << "No session";
    return eSuccess;
  }
  if (m_chunkStart >= m_segmentEnd) return eSuccess;
  ChunkRead chunk;
  // On a match the buffer already holds these bytes, and only the size, status and checksum are
  // copied. The flag is cleared either way, so a read-ahead is used at most once.
  if (m_haveReadAhead && m_readAhead.start == m_chunkStart)
    chunk = m_readAhead;
  else
    readChunk(m_chunkStart, chunk);
  m_haveReadAhead = false;
  if (chunk.status != eSuccess) return chunk.status;
  m_chunkSize = chunk.size;
  LOG_DEBUG << "Start Writing chunk [" << m_chunkStart << "," << m_chunkStart + m_chunkSize << ")";
  // Chunks go out as stored, so the encoded size equals the chunk size; SendPart cuts its parts by
  // the encoded size.
  m_encodedSize = m_chunkSize;
  m_numParts = chunkPartCount(m_chunkSize);

  CChunkHeaderMsg header;
  header.FileID = m_fileID;
  header.ChunkStart = m_chunkStart;
  header.ChunkSize = m_chunkSize;
  header.EncodedSize = m_chunkSize;
  header.NumParts = m_numParts;
  header.Encoding = eEncodingStored;
  header.Checksum = chunk.checksum;
  // The header and the first part reach the receiver together: one wake-up
  // of each thread on the way instead of two.
  holdWrites();
  WriteMessage(header, ePriorityNormal);
  m_chunkInFlight = true;
  EStatus st = SendPart(0);
  // Released even when SendPart failed, so that no writes stay held; the error of SendPart takes
  // precedence over that of the release.
  EStatus released = releaseWrites(ePriorityNormal);
  return st != eSuccess ? st : released;
}

EStatus CUploadHandler::SendPart(unsigned int part) {
  LOG_DEBUG << "Send Part index " << part + 1 << " of " << m_numParts;
  unsigned long long from = static_cast<unsigned long long>(part) * kPartSize;
  // The last part may be short: in a chunk of 34464 bytes part 4 runs from 32768 to 34464, which
  // is 1696 bytes. A part is at most 8192 bytes, so its length fits the unsigned short below.
  unsigned long long to = std::min<unsigned long long>(m_encodedSize, from + kPartSize);
  CChunkPartMsg message;
  message.FileID = m_fileID;
  message.num = part;
  if (to > from) message.part.setBuffer(m_encodedBuffer.get() + from, static_cast<unsigned short>(to - from));
  m_partInFlight = part;
  EStatus st = WriteMessage(message, ePriorityNormal);
  // The last part is out of the buffer: the next chunk is read and summed
  // while its acknowledgement travels, not after it came.
  if (st == eSuccess && part + 1 == m_numParts) readAhead();
  return st;
}

EStatus CUploadHandler::onPartAck(const CChunkPartAckMsg& message) {
  if (!live()) {
    LOG_DEBUG << "No session";
    return eSuccess;
  }
  // Tested before the part in flight, and only against the oldest entry, because acknowledgements
  // come in sending order. If a file is requested again while part 0 is in flight both times, the
  // first acknowledgement of part 0 belongs to the old chunk and the second to the new one.
  if (!m_supersededParts.empty() && m_supersededParts.front() == std::make_pair(message.FileID, message.num)) {
    m_supersededParts.pop_front();
    LOG_DEBUG << "Acknowledgement of part " << message.num << " of a replaced chunk";
    return eSuccess;
  }
  // Only the part in flight can be acknowledged: anything else would send
  // parts beyond the chunk.
  if (!m_chunkInFlight || message.num != m_partInFlight) {
    LOG_ERROR << "Acknowledgement of part " << message.num << " while part " << m_partInFlight << " is in flight";
    return eInvalidMessage;
  }
  sti::CCpuPairing::instance().DataMoved();
  // Progress is an even share per part, not the bytes really sent. With 34464 bytes in 5 parts,
  // part 0 gives 34464 / 5 = 6892 although 8192 went out, and the last part gives exactly 34464.
  // Multiplying first keeps that final value exact.
  unsigned int acknowledged = (message.num + 1) * m_chunkSize / m_numParts;
  if (IUploadCallback* callback = uploader()) callback->OnChunkPartAck(message.FileID, m_chunkStart + acknowledged);
  // The callback may have closed the session, in which case no further part may be sent.
  if (!live()) return eSuccess;
  if (message.num + 1 == m_numParts) return EndChunk();
  return SendPart(message.num + 1);
}

EStatus CUploadHandler::EndChunk() {
  LOG_DEBUG << "CUploadHandler::EndChunk";
  // Cleared before the next chunk is tried: if its read fails, nothing is in flight and a further
  // acknowledgement is refused.
  m_chunkInFlight = false;
  m_chunkStart += m_chunkSize;
  // With the segment [0, 100000), the start moves from 0 to 65536 and then to 100000, where the
  // segment is reported completed.
  if (m_chunkStart == m_segmentEnd) {
    LOG_DEBUG << "Done writing chunks";
    EStatus st = sendSegmentCompleted(eCloseCompleted);
    if (st != eSuccess) return st;
  } else {
    const EStatus started = StartChunk();
    // Tell the receiver at once instead of leaving it to its idle time-out.
    EStatus st = started != eSuccess ? sendSegmentCompleted(unreadSegmentReason(started)) : eSuccess;
    if (st != eSuccess) return st;
  }
  notifyDoneWritesPending();
  return eSuccess;
}

// Only passes the receiver's result to the upload object. The next chunk does not wait for it, as
// the acknowledgement of the last part has already started that chunk.
EStatus CUploadHandler::onChunkComplete(const CChunkCompleteMsg& message) {
  if (!ready("No session", "session clossing")) return eSuccess;
  if (IUploadCallback* callback = uploader())
    callback->OnChunkSent(message.FileID, message.ChunkStart, message.ChunkSize, message.Status);
  return eSuccess;
}

EStatus CUploadHandler::onSegmentCompleted(const CFileSegmentCompletedMsg& message) {
  // Other reasons are accepted without effect; only a file error reported by the receiver reaches
  // the upload object.
  if (message.Reason != eCloseFileError) return eSuccess;
  if (live()) {
    if (IUploadCallback* callback = uploader()) callback->SetFileError(message.FileID, eCloseFileError);
  } else {
    LOG_DEBUG << "No session";
  }
  return eSuccess;
}

EStatus CUploadHandler::onCloseSession(const CCloseSessionMsg& message) {
  if (!m_session) return eSuccess;
  LOG_DEBUG << "[" << tokenTag() << "] Peer sent close message";
  OnPeerClosed(message.Reason);
  return eSuccess;
}

EStatus CUploadHandler::onListDirectory(const CGetDirectoryListingMsg& message) {
  if (!ready("No session", "session clossing")) return eSuccess;
  CDirectoryListingReplyMsg reply;
  IUploadCallback* callback = uploader();
  // Without a callback the request counts as not implemented. Any failure closes the whole session
  // instead of sending an error reply.
  EStatus status = callback ? callback->OnListDirectory(message.Directory, reply.Listing) : eNotImplemented;
  if (status != eSuccess) return closeSession(eDisconnectLocal, eCloseNoReason);
  reply.Directory = message.Directory;
  return WriteMessage(reply, ePriorityNormal);
}

EStatus CUploadHandler::onXML(const CSVXMLMsg& message) {
  if (!ready("No session", "session closing")) return eSuccess;
  if (IUploadCallback* callback = uploader()) callback->OnXMLMessage(message.XMLMsg);
  return eSuccess;
}

// --- ending --------------------------------------------------------------------------------

EStatus CUploadHandler::OnPeerClosed(CCloseReason reason) {
  LOG_DEBUG << " CUploadHandler::OnPeerClosed";
  if (!m_session) {
    LOG_ERROR << "No session";
    return eSuccess;
  }
  LOG_DEBUG << "[" << tokenTag() << "] Got a disconnect request from peer";
  if (m_session->GetState() == eSessionClosed) {
    LOG_DEBUG << "No session";
    return eSuccess;
  }
  // Marked closed before the callbacks run, so live() and ready() already refuse work and a nested
  // call returns at the check above.
  SetState(eSessionClosed);
  // A lost connection is reported as a local disconnect, any other reason as one by the peer.
  OnDisconnectedPeer(reason != eCloseConnectionLost ? eDisconnectByPeer : eDisconnectLocal, reason);
  CSessionInfoBase* session = m_session;
  // Both links are cut before the delete, so neither the session's destructor nor later events
  // here can reach the other side through an old pointer.
  m_session = nullptr;
  session->SetSessionHandler(nullptr);
  delete session;
  // From a detach notification the socket is already leaving the loop.
  if (!m_detaching) {
    if (CAntSocket* socket = getSocket()) sti::Dispatcher()->UnregisterSocket(socket, true);
  }
  return eSuccess;
}

// Differs only by its capital letter from the inherited closeSession, which takes a close reason;
// this one translates a status first, so eNoSlot closes with eCloseNoUploadSlot.
EStatus CUploadHandler::CloseSession(EStatus status) {
  LOG_DEBUG << "Closing connection";
  return closeSession(eDisconnectLocal, reasonOf(status));
}
