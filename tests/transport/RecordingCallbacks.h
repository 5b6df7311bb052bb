#pragma once

// Transfer objects that only record what the transport manager tells them.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TransportManager/TransportCallback.h"

namespace transporttest {

// What every transfer object hears.
template <class Base>
struct RecordingTransfer : Base {
  std::vector<int> states;
  std::vector<std::pair<int, int>> disconnects;  // (info, reason)
  int connected = 0, connectFailed = 0, attached = 0, detached = 0;
  std::vector<std::string> xml;
  TransportUID package;

  // As the engine's transfer objects do: a session that outlives us must
  // not call into a freed object.
  ~RecordingTransfer() override { this->notifyCallbackDeleted(this); }

  // The connected bit set here is cleared both by a failed connect and by a disconnect.
  void OnConnectedPeer(TransportPeerAddress, const TransportUID&) override {
    ++connected;
    this->SetDisposedBit(ITransportCallback::eConnected);
  }
  void OnConnectFailed(TransportPeerAddress, const TransportUID&) override {
    ++connectFailed;
    this->ResetDisposedBit(ITransportCallback::eConnected);
  }
  void OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) override {
    disconnects.emplace_back(info, reason);
    this->ResetDisposedBit(ITransportCallback::eConnected);
  }
  // States are kept in order of arrival, repeats included, so a test can compare the whole
  // sequence. Just eSessionClosed clears the open bit; a session that falls back to waiting still
  // counts as open.
  void OnStateChange(ESVSessionState state) override {
    states.push_back(state);
    if (state == eSessionClosed) this->ResetDisposedBit(ITransportCallback::eSessionOpen);
  }
  void OnAttachedSession() override {
    ++attached;
    this->SetDisposedBit(ITransportCallback::eAttached);
  }
  void OnDetachedSession() override {
    ++detached;
    this->ResetDisposedBit(ITransportCallback::eAttached);
  }
  void OnXMLMessage(const std::string& text) override { xml.push_back(text); }
  TransportUID GetPackageUID() override { return package; }
};

struct RecordingDownload : RecordingTransfer<IDownloadCallback> {
  struct Chunk {
    unsigned long long start;
    std::string data;
    // Kept apart from data.size(): a chunk reported with a null pointer has empty data but keeps
    // its length.
    unsigned int length;
  };
  std::vector<Chunk> chunks;
  std::vector<unsigned int> progress;
  std::vector<std::pair<unsigned long long, unsigned long long>> chunkStarts;
  std::vector<CFileDetails> replies;
  std::vector<int> segmentsCompleted;
  std::vector<int> requestReplies;

  EStatus OnReplyFile(const CFileDetails& details) override {
    replies.push_back(details);
    return eSuccess;
  }
  EStatus OnCompletedSegment(const TransportUID&, CCloseReason reason) override {
    segmentsCompleted.push_back(reason);
    return eSuccess;
  }
  void OnChunkStart(const TransportUID&, unsigned long long start, unsigned long long size) override {
    chunkStarts.emplace_back(start, size);
  }
  void OnPartReceived(const TransportUID&, unsigned long long, unsigned int bytes) override { progress.push_back(bytes); }
  void OnChunkReceived(const TransportUID&, unsigned long long start, unsigned int length,
                       const unsigned char* data) override {
    chunks.push_back({start, data ? std::string(reinterpret_cast<const char*>(data), length) : std::string(), length});
  }
  void OnConnectionRequestReply(EConnectionReqStatus status) override { requestReplies.push_back(status); }
  void SetPrefetch(bool) override {}
};

// Serves a file held in memory.
struct RecordingUpload : RecordingTransfer<IUploadCallback> {
  std::string content;
  EStatus packageStatus = eSuccess;
  bool throwOnFile = false;
  unsigned int reportExtra = 0;  // GetChunk claims this many bytes more
  std::vector<unsigned long long> reads;  // the offsets GetChunk was asked for
  // The default is the largest 64-bit value, so content held in memory is served without refusals.
  unsigned long long refuseFrom = ~0ull;  // GetChunk answers refusal from here on
  EStatus refusal = eTryLater;
  std::vector<unsigned long long> acked;
  std::vector<std::pair<unsigned long long, int>> chunksSent;
  std::vector<int> fileErrors;
  int priority = 2;

  EStatus OnRequestPackage(const TransportUID& p, const TransportUID&, CFileDetails& out) override {
    out.FileID = p;
    out.sFileName = "package.xml";
    out.fileSize = content.size();
    return packageStatus;
  }
  EStatus OnRequestFile(const TransportUID&, CFileDetails& out) override {
    if (throwOnFile) throw std::runtime_error("no such file");
    out.sFileName = "data.bin";
    out.fileSize = content.size();
    return eSuccess;
  }
  void OnChunkSent(const TransportUID&, unsigned long long start, unsigned long long, ChunkStatus status) override {
    chunksSent.emplace_back(start, status);
  }
  void OnChunkPartAck(const TransportUID&, unsigned long long position) override { acked.push_back(position); }
  // The offset is recorded before the checks, so refused reads are listed too. Neither failure
  // touches read. An offset equal to the content size succeeds with 0 bytes.
  EStatus GetChunk(const TransportUID&, unsigned long long offset, unsigned int length, unsigned char* buffer,
                   unsigned int& read) override {
    reads.push_back(offset);
    if (offset >= refuseFrom) return refusal;
    if (offset > content.size()) return eIOError;
    // With 10 bytes of content, offset 8 and length 4 this gives 2. The minimum is taken in 64
    // bits and cannot exceed length, so the cast loses nothing.
    read = static_cast<unsigned int>(std::min<unsigned long long>(length, content.size() - offset));
    std::memcpy(buffer, content.data() + offset, read);
    // Added after the copy: with reportExtra 3, the 2 bytes copied above are claimed as 5.
    read += reportExtra;
    return eSuccess;
  }
  int OnGetUploadPriority() override { return priority; }
  void SetFileError(const TransportUID&, CCloseReason reason) override { fileErrors.push_back(reason); }
};

}  // namespace transporttest
