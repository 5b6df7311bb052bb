#pragma once

// A one-process rig for the transfer engine. The engine runs without its
// message-service client: its connection state is set to connected, and a
// recorder takes the place of the service and the transport manager (the
// engine's IEngineLinks), so every notice, state question, mail and data
// session start or cancel the engine asks for can be read back. The tests
// play the transport manager and the peer: they call the transfer objects'
// callbacks in the order a data session calls them.
//
// A restart is a real one: the first life of the engine runs in a child
// process (RunLife), the files it leaves are what the next life loads.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTransfer/DownloadFile.h"
#include "FileTransfer/EngineLinks.h"
#include "FileTransfer/FileLink.h"
#include "FileTransfer/TransferManager.h"
#include "FileTransfer/UploadFile.h"
#include "TransferTestSupport.h"

namespace engine_rig {

typedef sti::arrayx<unsigned char, 16> UID;

// One thing the engine sent.
struct CSent {
  std::string what;  // "event", "user-id", "online", "offline", "mail", "file-info", "contact",
                     // "start-down", "cancel-down", "cancel-up", "priority"
  UID to;            // user the message went to (the peer of a session start)
  UID package;
  std::string text;  // message text
  int reason = -1;   // close reason of a cancel
};

class CRecordingLinks : public IEngineLinks {
 public:
  bool HasClient() const override { return true; }
  bool UserIDRequest(const UID& user, const UID& package) override;
  bool SendUserMessage(const std::string& text, const UID& to, const UID& from) override;
  bool SendOnlineMessage(const UID& to, unsigned int context, const std::string& text) override;
  bool SendOfflineMessage(const UID& to, const UID& from, unsigned int context, const std::string& text) override;
  bool SendNotification(unsigned int context, unsigned int deviceType, const UID& to, const std::string& xml) override;
  bool SendFileInfo(const UID& to, const std::string& link, const UID& from) override;
  bool SendContactRequest(const UID& to, const UID& from) override;
  void StartDownload(const UID& peer, const UID& package, IDownloadCallback* download) override;
  void CancelDownload(const UID& package, CCloseReason reason) override;
  void CancelUpload(const UID& package, CCloseReason reason) override;
  bool SetUploadPriority(const UID& package, int priority) override;

  // While set, the client is not signed in: every message fails to go out.
  void SetSignedIn(bool signedIn);
  // Runs as a file-info is handed over, before it counts as sent.
  std::function<void()> m_beforeFileInfo;
  std::vector<CSent> Sent() const;
  void Clear();
  // How many things of this kind went out (for this package, unless zero).
  int Count(const std::string& what, const UID& package = UID()) const;
  // Peer events of this code about the package ('5' online, '3' cancel ...).
  int Events(char code, const UID& package) const;
  // The close reasons of the session cancels of the package, in order.
  std::vector<int> Cancels(const std::string& what, const UID& package) const;

 private:
  bool Record(CSent sent, bool isMessage);

  mutable std::mutex m_lock;
  std::vector<CSent> m_sent;
  bool m_signedIn = true;
};

// What the application heard through its callbacks, per kind and package.
struct CHeard {
  static void Register();
  static void Clear();
  static int Count(const std::string& what, const UID& package);
};

// Files of a share and the upload that offers them.
struct CShare {
  UID package;
  std::vector<UID> files;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  unsigned long id = 0;
};

class EngineRigTest : public transfer_test::DataFolderTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Public: the tests' tables of cases drive the rig through it.
 public:
  // Data and temporary folders of their own under the test's folder, for a
  // case that starts an engine of its own.
  void UseFolders(const std::string& name);
  // The engine of this life, loaded from the data folder and connected.
  CTransferManager& Start();
  CTransferManager& Engine() { return *m_engine; }
  // Runs a whole earlier life of the engine in a child process (started,
  // `life` run, shut down as SVSDeinit does); "" from `life` means it went
  // as the test expected, any other text is reported as the failure.
  std::string RunLife(const std::function<std::string()>& life);

  // ---- the sending side -------------------------------------------------
  // Writes files with these contents and offers them to `receiver` (all
  // zero: to whoever asks), as an application offers a share: announced
  // online to a named receiver; otherwise, or with an e-mail address, as to
  // a receiver who is offline (queued message and mail).
  CShare Offer(const std::vector<std::string>& contents, const UID& receiver, unsigned char seed,
               const std::string& email = std::string());
  // The upload object the engine gives an incoming data session of `user`,
  // attached and connected; null when the engine refuses the session.
  CUploadFile* Incoming(const UID& user);
  EStatus RequestPackage(CUploadFile* upload, const UID& package, const UID& user, CFileDetails* details = nullptr);
  EStatus RequestFile(CUploadFile* upload, const UID& package, const UID& file, CFileDetails* details = nullptr);
  // The receiver takes bytes [from, to) of the current file as the upload
  // handler moves them: chunks of at most 65536 bytes in parts of 8192,
  // each part acknowledged and each chunk confirmed. The first refusal of
  // the upload ends it and is the result.
  EStatus Pull(CUploadFile* upload, const UID& file, unsigned long long from, unsigned long long to,
               std::string* bytes = nullptr);
  // The receiver's whole session: package, document and every file; the
  // first refusal ends it and is the result.
  EStatus FetchAll(CUploadFile* upload, const CShare& share, const UID& user);
  // The session ends: who ended it and why, then its record goes.
  void Close(ITransportCallback* transfer, EDisconnectInfo who, CCloseReason reason);
  std::shared_ptr<CUploadFile> UploadOf(unsigned long id);

  // ---- the receiving side -----------------------------------------------
  // A download of `package` from `sender`, as SVSInitiateDownload starts it.
  unsigned long Download(const UID& package, const UID& sender);
  std::shared_ptr<CDownloadFile> DownloadOf(unsigned long id);
  // The download's data session comes up, as the transport reports it.
  void Connect(CDownloadFile& download, const UID& sender);
  // The sender answers for one file: its details, `bytes` from `from` on in
  // chunks of at most 65536, then the end of the segment with `end`.
  void Deliver(CDownloadFile& download, const CFileDetails& details, const std::string& bytes,
               unsigned long long from = 0, CCloseReason end = eCloseCompleted);
  // The package document a sender of this system sends for these files.
  static std::string DocumentOf(const UID& package, const std::vector<CFileDetails>& files);
  static CFileDetails Details(const UID& id, const std::string& name, unsigned long long size);

  std::string TempPath(const UID& file) const;

  UID m_me;
  CRecordingLinks m_links;
  CTransferManager* m_engine = nullptr;
};

}  // namespace engine_rig
