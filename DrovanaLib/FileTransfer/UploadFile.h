#pragma once

// The sending side of one package. Kept by the engine in its upload storage;
// driven by the transport manager's upload handler on the "TransportManager"
// thread through IUploadCallback. An incoming session first gets a
// placeholder of id 0, which binds itself to the stored upload on the
// receiver's first request. Every entry point holds the engine lock
// (TransferManager.h).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileTransfer/BasicTransfer.h"
#include "FileTransfer/FileDetails.h"
#include "FileTransfer/FileHandler.h"
#include "FileTransfer/TransferDynamicData.h"
#include "TransportManager/TransportCallback.h"
#include "sti/arrayx.h"

struct CUploadFileDetails {
  sti::arrayx<unsigned char, 16> FileID;
  std::string ShortName;
  std::string FullPath;
  unsigned long long FileSize = 0;
  unsigned long long SentSize = 0;
  TD_STATUS FileStatus = TDS_SUSPENDED;
  // The source's modification time when the upload first saw it: bytes of a
  // later version must never follow bytes of this one in the receiver's copy.
  bool HasSourceTime = false;
  long long SourceTimeNs = 0;
  // Part of the file was sent before this start, its version was not
  // recorded (an upload stored before versions were), and the source is
  // newer than the upload: SourceTimeNs then holds the time the upload was
  // made, and only a source no newer than that is taken for the one offered.
  bool SourceTimeIsBound = false;
  // SourceTimeNs is the one in the upload's versions file: a restart takes
  // the version from there, whatever the clock says of its time.
  bool SourceVersionStored = false;
  // Why the file could not be sent last (TDP_NONE once it goes on).
  TD_FILE_PROBLEM Problem = TDP_NONE;
  // With Problem TDP_CHANGED: the change came before any of the file was
  // sent (the receiver held none of it). Kept in memory only.
  bool ChangedBeforeSent = false;
  // Its size is in the upload's completed count: a receiver that stops and
  // asks again goes past a file more than once, yet it is counted once.
  // Kept in memory only; a load counts it anew from its stored progress.
  bool Counted = false;
  bool isDone() const { return SentSize == FileSize; }
};

class CUploadFile : public IUploadCallback, public CBasicTransfer {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;

  explicit CUploadFile(unsigned long id);
  ~CUploadFile() override;

  // IUploadCallback (transport thread).
  void OnConnectedPeer(TransportPeerAddress peerAddress, const TransportUID& peer) override;
  void OnConnectFailed(TransportPeerAddress peerAddress, const TransportUID& peer) override;
  void OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) override;
  void OnStateChange(ESVSessionState state) override;
  void OnAttachedSession() override;
  void OnDetachedSession() override;
  void OnXMLMessage(const std::string& xml) override {}
  TransportUID GetPackageUID() override { return m_PackageUID; }
  EStatus OnRequestPackage(const TransportUID& package, const TransportUID& user, CFileDetails& out) override;
  EStatus OnRequestFile(const TransportUID& file, CFileDetails& out) override;
  void OnChunkSent(const TransportUID& file, unsigned long long chunkStart, unsigned long long chunkSize,
                   ChunkStatus status) override;
  void OnChunkPartAck(const TransportUID& file, unsigned long long position) override;
  EStatus GetChunk(const TransportUID& file, unsigned long long offset, unsigned int length, unsigned char* buffer,
                   unsigned int& read) override;
  int OnGetUploadPriority() override;
  void SetFileError(const TransportUID& file, CCloseReason reason) override;

  void SetPackageUID(const UID& guid);
  UID GetUserUID() const { return m_UserUID; }
  void SetUserUID(const UID& user);
  bool WasFileListTransferred() const;

  // Engine operations.
  int AddUploadFile(unsigned long number, const CFileDetails& details, bool fromStore);
  void OnInit(const UID& package);
  void Approve();
  bool IsApproved() const;
  bool IsRequested() const;
  bool IsPaused() const;
  void SetPaused(bool paused);
  void Sync(bool on);
  bool Sync() const;
  void ResetTransferredSize();
  // The receiver starts the package again: every file goes anew.
  void RestartPackage();
  // Offered to whoever asks: the state names no receiver. Its receiver is
  // the requester of the current session, known only in memory.
  bool IsOpenOffer() const;
  // The receiver of an open offer let go of it: the offer waits for a
  // receiver again, as it did before anyone asked.
  void ReleaseReceiver();
  void RemoveFromDB();
  bool TryToResetError();
  static void ReplaceUploadFiles(CUploadFile* stored, CUploadFile* placeholder);
  unsigned long UploadUID2ID(const UID& file);
  // Why a file of the package could not be sent (TDP_NONE when it could).
  TD_FILE_PROBLEM FileProblem(const UID& file) const;
  // Whether the file was sent whole and acknowledged.
  bool IsFileDone(const UID& file) const;
  unsigned long GetId() const { return CBasicTransfer::m_id; }
  bool IsBound() const { return CBasicTransfer::m_id != INVALID_DS_ID; }
  // The user the service vouched for when the session was set up; the
  // placeholder binds only to an upload offered to that user (or to anyone).
  void SetAuthenticatedUser(const UID& user) {
    m_authenticatedUser = user;
    m_hasAuthenticatedUser = true;
  }

 private:
  typedef std::map<unsigned long, CUploadFileDetails> TFiles;

  bool HasProgress() const;
  // 0, or the status that refuses the request.
  EStatus BindPlaceholder(const UID& package, UID* requestedFile, bool fileRequest);
  // The package document as peers get it for these files (file 0 first):
  // file names, never local paths.
  std::string PeerDocumentOf(const std::vector<CFileDetails>& files) const;
  void BuildPeerDocument();
  // Marks the current file completed and reports it once.
  void CompleteCurrentFile();
  // Adds a file's size to the completed count unless it is there already.
  void CountCompleted(unsigned long number, CUploadFileDetails& record);
  // Whether the open source still is the version the upload began with:
  // the size it announced and the modification time it first saw.
  bool IsSourceUnchanged(CUploadFileDetails& record);
  // Why a source that is no longer the offered version cannot be sent, given
  // where the receiver asks from and the size the source has now.
  static TD_FILE_PROBLEM ChangeProblem(unsigned long long start, const CUploadFileDetails& record,
                                       unsigned long long size);
  // The current file cannot be sent (unreadable, or changed since the upload
  // began): it and the upload stop in "file read error". eOutOfSync for a
  // changed source (the receiver is told its version is gone), else eIOError.
  EStatus StopOnUnreadableSource(CUploadFileDetails& record, const char* why, TD_FILE_PROBLEM problem);
  // 0 when the record's source can be sent again, else 8 or 17 with the
  // problem that stops it.
  static TD_STATUS SourceStateOf(const CUploadFileDetails& record, TD_FILE_PROBLEM& problem);
  // Looks again at a file stopped for its source (SourceStateOf); one that
  // came back changed ends as changed, and `newlyChanged` says the receiver
  // has not learnt it yet.
  TD_STATUS RecheckSource(CUploadFileDetails& record, bool& newlyChanged);
  // The versions file keeps, per file not yet sent whole, the version (size
  // and modification time) the receiver's bytes come from, so that a restart
  // knows it; on disk before any byte of that version leaves. A session's
  // start records every file's version in one write (RecordSourceVersions);
  // a file whose version is fixed later is written on its own before its
  // bytes are read (StoreSourceVersion).
  void RecordSourceVersions();
  void StoreSourceVersion(CUploadFileDetails& record);
  void WriteSourceVersions();
  void LoadSourceVersions();
  static bool IsOfferedVersion(const CUploadFileDetails& record, unsigned long long size, long long modifiedNs);
  // How the package ended for the receiver: 7 when no file failed here, else
  // 17 when a file could not be read, else 8 when one was missing.
  TD_STATUS PackageOutcome() const;

  CFileHandler m_file;
  UID m_PackageUID;
  UID m_UserUID;
  std::unique_ptr<TFiles> m_pFilesDetails;
  TFiles::iterator m_FilesIt;
  unsigned long long m_CompletedSize = 0;
  bool m_bConnected = false;
  bool m_isFileListTransferred = false;
  // The engine reported the package completed (or it loaded completed): a
  // receiver that tells it again does not make it report twice.
  bool m_completionReported = false;
  std::unique_ptr<CTransferDynamicData> m_pDynamicData;
  std::string m_peerDocument;
  UID m_authenticatedUser;
  bool m_hasAuthenticatedUser = false;
  // The versions file could not be written: not tried again, and none is left.
  bool m_sourceVersionsUnwritable = false;
  // This session recorded the versions of the package's files.
  bool m_sourceVersionsRecorded = false;
};
