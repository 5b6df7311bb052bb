#pragma once

// The messages of a data session between the downloading peer (D) and the
// uploading peer (U), each framed behind a CSVDataMessageHeader. Bodies use
// the member-list encoding: fields in declared order, no tags, no padding.
// Plain values, used on the "TransportManager" thread.

#include <string>

#include "FileTransfer/FileDetails.h"
#include "sti/MemberList.h"
#include "sti/arrayx.h"

typedef sti::arrayx<unsigned char, 16> TransportUID;

// Why a segment or a session ended; the values cross the wire.
enum CCloseReason : unsigned int {
  eCloseNoReason = 0,
  eCloseConnectionLost = 1,
  eCloseCompleted = 2,
  eCloseRemoved = 3,
  eClosePaused = 4,
  eCloseFileNotFound = 5,
  eCloseNotFoundAtSender = 6,
  eCloseFileError = 7,
  eCloseLocal = 8,  // closed here without telling the peer
  eCloseNoUploadSlot = 9,
  eCloseNoDownloadSlot = 10,
};

enum EncodingType : unsigned int { eEncodingStored = 0, eEncodingBzip2 = 1 };

// A chunk travels as parts of this size, the last holding the rest (empty
// when the encoded size is a multiple of it): every sender cuts them so.
const unsigned int kChunkPartSize = 8192;
inline unsigned int chunkPartCount(unsigned int encodedSize) { return encodedSize / kChunkPartSize + 1; }

enum ChunkStatus : unsigned int { eChunkOK = 0, eChunkCorrupted = 1 };

// No kind of directory entry is defined: no listing is ever produced.
enum EFileType : unsigned int { eFileTypeUnknown = 0 };

// Command numbers of the data channel (7 is unused).
enum EDataCommand : unsigned char {
  eCmdFileChunk = 1,
  eCmdRequestPackageDetails = 2,
  eCmdRequestFileDetails = 3,
  eCmdReplyFileDetails = 4,
  eCmdFileSegmentCompleted = 5,
  eCmdCloseSession = 6,
  eCmdGetDirectoryListing = 8,
  eCmdDirectoryListingReply = 9,
  eCmdXML = 10,
  eCmdChunkHeader = 11,
  eCmdChunkPart = 12,
  eCmdChunkPartAck = 13,
  eCmdChunkComplete = 14,
  eCmdRequestFileSegment = 15,
};

struct DirItem {
  std::string name;
  unsigned long long size = 0;
  EFileType type = eFileTypeUnknown;
  STI_SERIALIZABLE(DirItem, name, size, type)
};

struct CFileChunkMsg {
  static const unsigned char kCommand = eCmdFileChunk;
  EncodingType Encoding = eEncodingStored;
  unsigned int Checksum = 0;
  unsigned long long ChunkStart = 0;
  sti::LargeBuffer Chunk;
  STI_SERIALIZABLE(CFileChunkMsg, Encoding, Checksum, ChunkStart, Chunk)
};

struct CRequestPackageDetailsMsg {
  static const unsigned char kCommand = eCmdRequestPackageDetails;
  TransportUID PackageID;
  TransportUID UserID;
  STI_SERIALIZABLE(CRequestPackageDetailsMsg, PackageID, UserID)
};

struct CRequestFileDetailsMsg {
  static const unsigned char kCommand = eCmdRequestFileDetails;
  TransportUID PackageID;
  TransportUID FileID;
  STI_SERIALIZABLE(CRequestFileDetailsMsg, PackageID, FileID)
};

struct CReplyFileDetailsMsg {
  static const unsigned char kCommand = eCmdReplyFileDetails;
  CFileDetails FileDetails;
  STI_SERIALIZABLE(CReplyFileDetailsMsg, FileDetails)
};

struct CFileSegmentCompletedMsg {
  static const unsigned char kCommand = eCmdFileSegmentCompleted;
  TransportUID FileID;
  CCloseReason Reason = eCloseNoReason;
  STI_SERIALIZABLE(CFileSegmentCompletedMsg, FileID, Reason)
};

struct CCloseSessionMsg {
  static const unsigned char kCommand = eCmdCloseSession;
  CCloseReason Reason = eCloseNoReason;
  STI_SERIALIZABLE(CCloseSessionMsg, Reason)
};

struct CGetDirectoryListingMsg {
  static const unsigned char kCommand = eCmdGetDirectoryListing;
  std::string Directory;
  STI_SERIALIZABLE(CGetDirectoryListingMsg, Directory)
};

struct CDirectoryListingReplyMsg {
  static const unsigned char kCommand = eCmdDirectoryListingReply;
  std::string Directory;
  sti::vector<DirItem> Listing;
  STI_SERIALIZABLE(CDirectoryListingReplyMsg, Directory, Listing)
};

struct CSVXMLMsg {
  static const unsigned char kCommand = eCmdXML;
  std::string XMLMsg;
  STI_SERIALIZABLE(CSVXMLMsg, XMLMsg)
};

struct CChunkHeaderMsg {
  static const unsigned char kCommand = eCmdChunkHeader;
  TransportUID FileID;
  unsigned long long ChunkStart = 0;
  unsigned int ChunkSize = 0;
  unsigned int EncodedSize = 0;
  unsigned int NumParts = 0;
  EncodingType Encoding = eEncodingStored;
  unsigned int Checksum = 0;
  STI_SERIALIZABLE(CChunkHeaderMsg, FileID, ChunkStart, ChunkSize, EncodedSize, NumParts, Encoding, Checksum)
};

struct CChunkPartMsg {
  static const unsigned char kCommand = eCmdChunkPart;
  TransportUID FileID;
  unsigned int num = 0;
  sti::Buffer part;
  STI_SERIALIZABLE(CChunkPartMsg, FileID, num, part)
};

struct CChunkPartAckMsg {
  static const unsigned char kCommand = eCmdChunkPartAck;
  TransportUID FileID;
  unsigned int num = 0;
  STI_SERIALIZABLE(CChunkPartAckMsg, FileID, num)
};

struct CChunkCompleteMsg {
  static const unsigned char kCommand = eCmdChunkComplete;
  TransportUID FileID;
  unsigned long long ChunkStart = 0;
  unsigned int ChunkSize = 0;
  ChunkStatus Status = eChunkOK;
  STI_SERIALIZABLE(CChunkCompleteMsg, FileID, ChunkStart, ChunkSize, Status)
};

struct CRequestFileSegmentMsg {
  static const unsigned char kCommand = eCmdRequestFileSegment;
  TransportUID File;
  unsigned long long Start = 0;
  unsigned long long End = 0;
  STI_SERIALIZABLE(CRequestFileSegmentMsg, File, Start, End)
};
