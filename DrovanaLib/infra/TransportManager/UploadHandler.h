#pragma once

// The sending end of one data session: answers the receiver's package and
// file requests and sends each requested segment as chunks of at most 65536
// bytes, each as a header and parts of 8192 bytes, one part in flight. On
// the "TransportManager" thread.

#include <deque>
#include <memory>
#include <utility>

#include "TransportManager/TransportManagerHandler.h"

class CUploadSessionInfo;

class CUploadHandler : public CTransportManagerHandler {
 public:
  static const unsigned int FILE_CHUNK_SIZE = 65536;
  static const unsigned int kPartSize = kChunkPartSize;
  static const unsigned int kEncodedCapacity = 69684;
  // Acknowledgements owed for replaced chunks that are remembered; a
  // receiver that replaces more before they arrive loses the oldest.
  static const size_t kMaxSupersededParts = 16;

  explicit CUploadHandler(CUploadSessionInfo* session);
  ~CUploadHandler() override;

  EStatus notifySocketConnected() override;
  EStatus notifySocketDetach(DetachReason reason) override;
  EStatus dispatchMessage(const CSVDataMessageHeader& header, Stream* stream) override;
  EStatus HandleMessage(const CSVDataMessageHeader& header, Stream* stream) override;
  EStatus HandleWritesPending() override { return eNoMoreData; }

  CUploadSessionInfo* GetSessionInfo() const;

 private:
  EStatus onRequestPackage(const CRequestPackageDetailsMsg& message);
  EStatus onRequestFile(const CRequestFileDetailsMsg& message);
  EStatus onRequestSegment(const CRequestFileSegmentMsg& message);
  EStatus onPartAck(const CChunkPartAckMsg& message);
  EStatus onChunkComplete(const CChunkCompleteMsg& message);
  EStatus onSegmentCompleted(const CFileSegmentCompletedMsg& message);
  EStatus onCloseSession(const CCloseSessionMsg& message);
  EStatus onListDirectory(const CGetDirectoryListingMsg& message);
  EStatus onXML(const CSVXMLMsg& message);

  // A chunk read from the upload object and summed, not yet sent.
  struct ChunkRead {
    unsigned long long start = 0;
    EStatus status = eFail;
    unsigned int size = 0;
    unsigned int checksum = 0;
  };
  // Reads the chunk of the segment at `start` into the buffer: its status
  // (eIOError when nothing was read), cut to the chunk and the segment.
  EStatus readChunk(unsigned long long start, ChunkRead& out);
  // Reads the chunk after the one in flight, if the segment has one.
  void readAhead();
  EStatus StartChunk();
  EStatus SendPart(unsigned int part);
  EStatus EndChunk();
  EStatus OnPeerClosed(CCloseReason reason);
  EStatus CloseSession(EStatus status);
  EStatus sendSegmentCompleted(CCloseReason reason);
  IUploadCallback* uploader() const;
  bool live() const;
  // A session that exists and is not closing; else logs why not.
  bool ready(const char* noSession, const char* closing) const;
  void onConnectFailed() override;

  TransportUID m_fileID;
  unsigned long long m_segmentStart = 0;
  unsigned long long m_segmentEnd = 0;
  unsigned long long m_chunkStart = 0;
  unsigned int m_chunkSize = 0;
  unsigned int m_numParts = 0;
  std::unique_ptr<unsigned char[]> m_encodedBuffer;
  unsigned long long m_encodedSize = 0;
  // The part whose acknowledgement is awaited; an acknowledgement of any
  // other part is a protocol fault, except those still owed for chunks
  // that a new segment request replaced (file and part, oldest first).
  unsigned int m_partInFlight = 0;
  std::deque<std::pair<TransportUID, unsigned int>> m_supersededParts;
  bool m_chunkInFlight = false;
  // The next chunk, read while the last part of this one is in flight; a
  // new segment request drops it.
  ChunkRead m_readAhead;
  bool m_haveReadAhead = false;
  bool m_detaching = false;
};
