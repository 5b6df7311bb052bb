#pragma once

// The receiving end of one data session: sends the download object's
// requests, turns the sender's messages into IDownloadCallback calls, and
// rebuilds each chunk from its parts (acknowledging each part, decoding,
// checking the checksum). On the "TransportManager" thread.

#include <memory>

#include "TransportManager/TransportManagerHandler.h"

class CDownloadSessionInfo;

class CDownloadHandler : public CTransportManagerHandler {
 public:
  static const unsigned int kDecodedCapacity = 67588;
  static const unsigned int kEncodedCapacity = 69652;

  explicit CDownloadHandler(CDownloadSessionInfo* session);
  ~CDownloadHandler() override;

  EStatus RequestPackageDetails(const TransportUID& package);
  EStatus RequestFileDetails(const TransportUID& package, const TransportUID& file);
  EStatus RequestFileSegment(const TransportUID& file, unsigned long long start, unsigned long long end);
  EStatus SendFileError(const TransportUID& file, CCloseReason reason);

  EStatus notifySocketConnected() override;
  EStatus notifySocketDetach(DetachReason reason) override;
  EStatus dispatchMessage(const CSVDataMessageHeader& header, Stream* stream) override;
  EStatus HandleMessage(const CSVDataMessageHeader& header, Stream* stream) override;

  CDownloadSessionInfo* GetSessionInfo() const;

 private:
  EStatus onFileChunk(const CFileChunkMsg& message);
  EStatus onReplyFileDetails(const CReplyFileDetailsMsg& message);
  EStatus onSegmentCompleted(const CFileSegmentCompletedMsg& message);
  EStatus onCloseSession(const CCloseSessionMsg& message);
  EStatus onDirectoryListing(const CDirectoryListingReplyMsg& message);
  EStatus onXML(const CSVXMLMsg& message);
  EStatus onChunkHeader(const CChunkHeaderMsg& message);
  EStatus onChunkPart(const CChunkPartMsg& message);
  EStatus OnPeerClosed(CCloseReason reason);
  // True while the session exists and is connected.
  bool connected() const;
  IDownloadCallback* downloader() const;
  void onConnectFailed() override;

  unsigned char m_chunkBuffer[CSVDataMessageHeader::kLargestFrame];
  std::unique_ptr<unsigned char[]> m_decodedBuffer;
  std::unique_ptr<unsigned char[]> m_encodedBuffer;
  unsigned long long m_receivedSize = 0;
  EncodingType m_encoding = eEncodingStored;
  unsigned int m_checksum = 0;
  unsigned int m_partsReceived = 0;
  unsigned int m_encodedSize = 0;
  unsigned int m_chunkSize = 0;
  TransportUID m_fileID;
  unsigned long long m_chunkStart = 0;
  unsigned int m_numParts = 0;
  // False after a malformed header until the next valid one: no part of
  // that chunk is taken.
  bool m_chunkValid = false;
};
