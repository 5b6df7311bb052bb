/*
 * Lays out one command as a type number followed by a separate slot for each kind of payload, so a
 * field keeps the same offset whatever the type is. The slots stand side by side instead of
 * sharing space, which costs bytes but leaves no slot overlapping another. The sender fills the
 * slot that belongs to the type, and the receiver reads that one. The checks at the end pin the
 * offsets at compile time, so a member that is added, resized or moved stops the build until the
 * numbers are reviewed.
 */
#pragma once

// The command record that carries every facade call to the
// "TransportManager" thread: 208 bytes copied whole through a loopback
// socket pair. Every record holds all sub-records; the type says which one
// counts. Transfer objects travel as their handles (ITransportCallback::
// GetHandle), which the thread resolves, never as addresses.

#include <cstddef>
#include <type_traits>

struct STransportManagerInternalMsg {
  // The explicit int base gives the enumerators the same width as the record's type field, which
  // is a plain int.
  enum EType : int {
    eDownload = 0,
    eCancelDownload = 1,
    eCancelUpload = 2,
    eUserIDReply = 3,
    eInitiateDownload = 4,
    eInitiateUpload = 5,
    eConnectionRequestReply = 6,
    eSetUploadPriority = 7,
  };

  // An IPv4 address and port as held by sti::CFullIPAddress.
  struct SIPAddress {
    unsigned int address;
    unsigned short port;
    // Names the two bytes after the port, so the struct fills its 8 bytes without an unnamed gap.
    unsigned short padding;
  };
  struct SDownloadMsg {
    unsigned char peer[16];
    unsigned char file[16];
    unsigned long long downloader;  // handle of the IDownloadCallback
  };
  // Shared by both cancel types: nothing in here tells a download from an upload, only the
  // record's type does.
  struct SCancelMsg {
    unsigned char file[16];
    unsigned int reason;
  };
  struct SUserIDReplyMsg {
    unsigned char peer[16];
    unsigned char file[16];
    unsigned int peerAddress;
  };
  struct SInitiateDownload {
    unsigned int context;
    unsigned int peer;
    unsigned long long token;
    SIPAddress handshakeServer;
  };
  struct SInitiateUpload {
    unsigned int context;
    unsigned int peer;
    unsigned long long token;
    unsigned long long uploader;  // handle of the IUploadCallback
    SIPAddress handshakeServer;
  };
  // Kept for the record's layout; no record type uses it.
  struct STunnel {
    unsigned int first;
    unsigned int second;
    unsigned long long token;
  };
  struct SConnectionRequestReply {
    unsigned int context;
    unsigned int token;
    int status;
  };
  struct SSetUploadPriority {
    unsigned char file[16];
    int priority;
  };

  int type;
  // Fills bytes 4 to 7. The 64-bit handle in SDownloadMsg gives the record 8-byte alignment, so
  // the first slot starts at 8.
  int padding;
  SDownloadMsg download;
  SCancelMsg cancel;
  SUserIDReplyMsg userIDReply;
  SInitiateDownload initiateDownload;
  SInitiateUpload initiateUpload;
  STunnel tunnel;
  SConnectionRequestReply connectionRequestReply;
  SSetUploadPriority setUploadPriority;
};

// The slots add up without gaps: 8 + 40 + 20 + 36 + 24 + 32 + 16 + 12 + 20 = 208, a multiple of 8,
// so there is no tail padding.
static_assert(sizeof(STransportManagerInternalMsg) == 208, "the command record is 208 bytes");
// A member with its own copy logic, such as std::string, would break a transfer by raw bytes; this
// check rejects it.
static_assert(std::is_trivially_copyable<STransportManagerInternalMsg>::value, "records cross as raw bytes");
static_assert(offsetof(STransportManagerInternalMsg, download) == 8, "SDownloadMsg at 8");
static_assert(offsetof(STransportManagerInternalMsg, download.downloader) == 40, "downloader at 40");
static_assert(offsetof(STransportManagerInternalMsg, cancel) == 48, "SCancelMsg at 48");
static_assert(offsetof(STransportManagerInternalMsg, cancel.reason) == 64, "cancel reason at 64");
// 68 is no multiple of 8, which works because this slot holds nothing wider than 4 bytes; it ends
// at 104, where the 64-bit token needs 8-byte alignment again.
static_assert(offsetof(STransportManagerInternalMsg, userIDReply) == 68, "SUserIDReplyMsg at 68");
static_assert(offsetof(STransportManagerInternalMsg, userIDReply.peerAddress) == 100, "peer address at 100");
static_assert(offsetof(STransportManagerInternalMsg, initiateDownload) == 104, "SInitiateDownload at 104");
static_assert(offsetof(STransportManagerInternalMsg, initiateDownload.token) == 112, "download token at 112");
static_assert(offsetof(STransportManagerInternalMsg, initiateDownload.handshakeServer) == 120, "server at 120");
static_assert(offsetof(STransportManagerInternalMsg, initiateUpload) == 128, "SInitiateUpload at 128");
static_assert(offsetof(STransportManagerInternalMsg, initiateUpload.token) == 136, "upload token at 136");
static_assert(offsetof(STransportManagerInternalMsg, initiateUpload.uploader) == 144, "uploader at 144");
static_assert(offsetof(STransportManagerInternalMsg, initiateUpload.handshakeServer) == 152, "server at 152");
static_assert(offsetof(STransportManagerInternalMsg, tunnel) == 160, "STunnel at 160");
static_assert(offsetof(STransportManagerInternalMsg, connectionRequestReply) == 176, "reply at 176");
static_assert(offsetof(STransportManagerInternalMsg, connectionRequestReply.status) == 184, "status at 184");
static_assert(offsetof(STransportManagerInternalMsg, setUploadPriority) == 188, "priority record at 188");
static_assert(offsetof(STransportManagerInternalMsg, setUploadPriority.priority) == 204, "priority at 204");
