#pragma once

// The receiving side of one package. Kept by the engine in its download
// storage; driven by the transport manager on the "TransportManager" thread
// through IDownloadCallback, and by the engine's operations on the other
// threads. Every entry point holds the engine lock (TransferManager.h), so
// the object's state changes on one thread at a time.
//
// File 0 is the package document; files 1..n follow it in the document's
// order. Each chunk is written at its offset into the file's temporary file
// and its progress recorded in the state file once the data is flushed.

#include <map>
#include <memory>
#include <string>

#include "FileTransfer/BasicTransfer.h"
#include "FileTransfer/FileDetails.h"
#include "FileTransfer/FileHandler.h"
#include "FileTransfer/TransferDynamicData.h"
#include "TransportManager/TransportCallback.h"
#include "sti/arrayx.h"

struct CDownloadFileDetails {
  sti::arrayx<unsigned char, 16> m_FileID;
  std::string m_sFileName;
  unsigned long long m_fileSize = 0;
  unsigned long long m_transferredSize = 0;
  TD_STATUS m_status = TDS_SUSPENDED;
  // Why the sender last stopped this file, as it told us; in memory only,
  // learnt anew when the file is asked for again.
  TD_FILE_PROBLEM m_problem = TDP_NONE;
  bool isDone() const { return m_transferredSize == m_fileSize; }
};

class CDownloadFile : public IDownloadCallback, public CBasicTransfer {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;
  // Largest package document accepted from a peer.
  static constexpr unsigned long long kMaxPackageXmlSize = 16ull << 20;
  static constexpr unsigned int kMaxChunk = 65536;

  explicit CDownloadFile(unsigned long id);
  ~CDownloadFile() override;

  // IDownloadCallback (transport thread).
  void OnConnectedPeer(TransportPeerAddress peerAddress, const TransportUID& peer) override;
  void OnConnectFailed(TransportPeerAddress peerAddress, const TransportUID& peer) override;
  void OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) override;
  void OnStateChange(ESVSessionState state) override;
  void OnAttachedSession() override;
  void OnDetachedSession() override;
  void OnXMLMessage(const std::string& xml) override;
  TransportUID GetPackageUID() override;
  EStatus OnReplyFile(const CFileDetails& details) override;
  EStatus OnCompletedSegment(const TransportUID& file, CCloseReason reason) override;
  void OnChunkStart(const TransportUID& file, unsigned long long chunkStart, unsigned long long chunkSize) override;
  void OnPartReceived(const TransportUID& file, unsigned long long chunkStart, unsigned int bytesSoFar) override;
  void OnChunkReceived(const TransportUID& file, unsigned long long chunkStart, unsigned int length,
                       const unsigned char* data) override;
  void OnConnectionRequestReply(EConnectionReqStatus status) override;
  void SetPrefetch(bool prefetch) override;

  UID GetUserUID() const { return m_userUID; }
  void SetUserUID(const UID& peer);
  void SetPackageUID(const UID& package);
  bool WasFileListTransferred() const;

  // Engine operations.
  void OnInit(const UID& package);
  int AddDownloadFile(unsigned long number, const CFileDetails& details);
  bool IsPaused() const;
  void SetPaused(bool paused);
  bool TryToResetError();
  void RemoveFiles();
  void RemoveFromDB();
  void RelocateFiles();
  bool RetrieveFileList();
  void Sync(bool on);
  bool Sync() const;
  unsigned long GetId() const { return CBasicTransfer::m_id; }
  // Why the sender stopped a file of the package (TDP_NONE when it did
  // not, or we were not told).
  TD_FILE_PROBLEM FileProblem(const UID& file) const;
  // Whether the file arrived whole (in this run or one before).
  bool IsFileDone(const UID& file) const;

  // A name a peer may give a file, a relative path that stays below the
  // package's folder on Linux: no empty, "." or ".." part, no part longer
  // than a file system keeps, no control characters. Anything else a Linux
  // name may hold (leading dots, "..", backslashes) is the sender's choice.
  static bool IsSafeFileName(const std::string& name);
  // The name itself when it is safe, else a safe spelling of it: empty, "."
  // and ".." parts dropped, control characters made "_", long parts cut
  // (keeping a short extension). The file is received under that name, so
  // one odd name never costs the package.
  static std::string SafeFileName(const std::string& name);

 private:
  typedef std::map<unsigned long, CDownloadFileDetails> TFiles;

  bool CheckTempError(const std::string& path) const;
  void ShowProgress(unsigned long long value);
  void Close(CCloseReason reason);
  bool HasFreeSlot();
  // False when the document cannot be read or is refused.
  bool ParseXMLFile(const CFileDetails& details);
  void UpdateFromFileList(const std::vector<CFileDetails>& list, const UID& package);
  void StartDownload();
  int MoveToNextFile(CCloseReason reason);
  void LookUpStoredXml();
  bool IsCurrentFile(const TransportUID& file) const;
  // The file list is known and every file of it is here whole.
  bool HasEveryFile() const;
  std::string CurrentPath() const;

  CFileHandler m_fileHandler;
  std::unique_ptr<CTransferDynamicData> m_dynamicData;
  unsigned int m_connectFailCount = 0;
  bool m_bPrefetch = false;
  TFiles m_files;
  TFiles::iterator m_currentFile;
  unsigned long long m_completedSize = 0;
  UID m_packageUID;
  UID m_userUID;
  bool m_bConnected = false;
  // This session asked for the package document only to close as completed
  // on the answer: the sender of a package received whole hears the end.
  bool m_tellingCompletion = false;
  bool m_isFileListTransferred = false;
};
