/*
 * Drives a real transfer engine from a test by logging what it sends out and calling its transfer
 * objects the way a transport session would. Start must come first: it puts the recorder in place
 * as the engine's links, loads and connects, and sets the m_engine that Offer, Incoming and
 * Download use. Outgoing calls then end up in the recorder's list, while the completion callbacks
 * are tallied in a process-wide map. Sending tests go from Offer through Incoming, the request
 * helpers and Pull to Close; receiving tests go from Download through Connect and Deliver.
 */
#include "EngineRig.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "FileTransfer/FileTools.h"
#include "FileTransfer/PeerEvent.h"
#include "include/xmlhelper/XMLHelper.h"
#include "main/SVService.h"
#include "main/SettingsManager.h"

namespace engine_rig {

// ---- the recorder ------------------------------------------------------------

bool CRecordingLinks::Record(CSent sent, bool isMessage) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A message tried while signed out leaves no entry at all, so tests see it as never sent.
  // Session starts, cancels and priorities pass isMessage as false and are logged whatever the
  // sign-in state.
  if (isMessage && !m_signedIn) return false;
  m_sent.push_back(std::move(sent));
  return true;
}

bool CRecordingLinks::UserIDRequest(const UID& user, const UID& package) {
  return Record({"user-id", user, package, "", -1}, true);
}

// The text is parsed so that transfer events can be told from other messages: only the eTransfer
// kind is logged as "event", which is the kind Events looks for. The package comes out of the
// parsed text, since the caller does not pass one.
bool CRecordingLinks::SendUserMessage(const std::string& text, const UID& to, const UID&) {
  const CPeerEvent event = CPeerEvent::Read(text);
  return Record({event.m_Kind == CPeerEvent::eTransfer ? "event" : "message", to, event.m_Package, text, -1}, true);
}

// No package is passed here, so a zero UID is stored. Count finds such an entry only when asked
// without a package; the same holds for offline, mail, file-info and contact entries.
bool CRecordingLinks::SendOnlineMessage(const UID& to, unsigned int, const std::string& text) {
  return Record({"online", to, UID(), text, -1}, true);
}

bool CRecordingLinks::SendOfflineMessage(const UID& to, const UID&, unsigned int, const std::string& text) {
  return Record({"offline", to, UID(), text, -1}, true);
}

bool CRecordingLinks::SendNotification(unsigned int, unsigned int, const UID& to, const std::string& xml) {
  return Record({"mail", to, UID(), xml, -1}, true);
}

bool CRecordingLinks::SendFileInfo(const UID& to, const std::string& link, const UID&) {
  // The hook runs before Record takes m_lock. It may therefore call Clear, SetSignedIn or Sent;
  // under the lock those calls would deadlock, because the mutex is not recursive. A hook that
  // signs out makes this very send fail.
  if (m_beforeFileInfo) m_beforeFileInfo();
  return Record({"file-info", to, UID(), link, -1}, true);
}

bool CRecordingLinks::SendContactRequest(const UID& to, const UID&) {
  return Record({"contact", to, UID(), "", -1}, true);
}

void CRecordingLinks::StartDownload(const UID& peer, const UID& package, IDownloadCallback*) {
  Record({"start-down", peer, package, "", -1}, false);
}

void CRecordingLinks::CancelDownload(const UID& package, CCloseReason reason) {
  Record({"cancel-down", UID(), package, "", static_cast<int>(reason)}, false);
}

void CRecordingLinks::CancelUpload(const UID& package, CCloseReason reason) {
  Record({"cancel-up", UID(), package, "", static_cast<int>(reason)}, false);
}

bool CRecordingLinks::SetUploadPriority(const UID& package, int priority) {
  // The priority travels in the reason field, so a "priority" entry with reason 2 means priority 2
  // and not a close reason.
  return Record({"priority", UID(), package, "", priority}, false);
}

void CRecordingLinks::SetSignedIn(bool signedIn) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_signedIn = signedIn;
}

// Returns a copy, so the counting methods below walk a snapshot without holding the lock while the
// engine may go on recording.
std::vector<CSent> CRecordingLinks::Sent() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_sent;
}

void CRecordingLinks::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_sent.clear();
}

// A zero package acts as a wildcard here. Events and Cancels have no such rule: for them a zero
// UID matches only entries whose package is zero.
int CRecordingLinks::Count(const std::string& what, const UID& package) const {
  int n = 0;
  for (const CSent& sent : Sent())
    if (sent.what == what && (IsZeroUID(package) || sent.package == package)) ++n;
  return n;
}

int CRecordingLinks::Events(char code, const UID& package) const {
  int n = 0;
  // The code is read by parsing the stored text again, as CSent keeps only the text and the
  // package of an event.
  for (const CSent& sent : Sent())
    if (sent.what == "event" && sent.package == package && CPeerEvent::Read(sent.text).m_Code == code) ++n;
  return n;
}

std::vector<int> CRecordingLinks::Cancels(const std::string& what, const UID& package) const {
  std::vector<int> reasons;
  for (const CSent& sent : Sent())
    if (sent.what == what && sent.package == package) reasons.push_back(sent.reason);
  return reasons;
}

// ---- the application's callbacks ---------------------------------------------

namespace {

// The registered callbacks are plain functions without an object to write to, so the tally lives
// at namespace level. This lock guards it in Hear, Clear and Count.
std::mutex g_heardLock;
std::map<std::pair<std::string, UID>, int> g_heard;

UID IdOf(const unsigned char* bytes) {
  UID id;
  // The pointer must refer to at least 16 readable bytes; the length is not passed along.
  std::copy(bytes, bytes + 16, id.begin());
  return id;
}

void Hear(const std::string& what, const unsigned char* package) {
  std::lock_guard<std::mutex> guard(g_heardLock);
  // A missing key starts at zero, so the first callback for a kind and package makes the count 1.
  ++g_heard[{what, IdOf(package)}];
}

// The second argument is dropped, so file callbacks add up per package: two files completed in one
// package give a count of 2 under "download-file".
void OnDownloadFile(unsigned char* package, unsigned char*) { Hear("download-file", package); }
void OnUploadFile(unsigned char* package, unsigned char*) { Hear("upload-file", package); }
void OnDownloadPackage(unsigned char* package) { Hear("download-package", package); }
void OnUploadPackage(unsigned char* package) { Hear("upload-package", package); }
void OnFileInfo(const unsigned char* package, const unsigned char*, unsigned long long, const char*) {
  Hear("file-info", package);
}

}  // namespace

void CHeard::Register() {
  SVSRegisterDownloadFileCompletedCallback(OnDownloadFile);
  SVSRegisterUploadFileCompletedCallback(OnUploadFile);
  SVSRegisterDownloadPackageCompletedCallback(OnDownloadPackage);
  SVSRegisterUploadPackageCompletedCallback(OnUploadPackage);
  SVSRegisterTransferFileInfoRecievedCallback(OnFileInfo);
}

void CHeard::Clear() {
  std::lock_guard<std::mutex> guard(g_heardLock);
  g_heard.clear();
}

int CHeard::Count(const std::string& what, const UID& package) {
  std::lock_guard<std::mutex> guard(g_heardLock);
  // Uses find instead of the index operator so that asking about something never heard adds no
  // entry.
  auto found = g_heard.find({what, package});
  return found == g_heard.end() ? 0 : found->second;
}

// ---- the fixture -------------------------------------------------------------

void EngineRigTest::SetUp() {
  // The base class goes first because UseFolders builds its paths on m_temp.
  DataFolderTest::SetUp();
  m_me = transfer_test::MakeId(0xA0);
  UseFolders(".");
  CSettingsManager& settings = *CSettingsManager::Singleton::Instance();
  settings.SetMyGUID(m_me);
  settings.m_MaxDownloads = 10;
  settings.m_MaxUploads = 10;
  // The tally outlives a single fixture, so counts from an earlier test in this process would
  // otherwise carry over.
  CHeard::Clear();
}

void EngineRigTest::TearDown() {
  // The recorder is a member of this fixture and dies with it, so the engine must let go of it
  // first. The pointer is null when the test never called Start in this process, which includes
  // tests that only used RunLife.
  if (m_engine != nullptr) m_engine->SetLinks(nullptr);
  Finalize();
}

void EngineRigTest::UseFolders(const std::string& name) {
  m_folder = m_temp.path() + "/" + name;
  // The empty entry stands for the data folder itself. Folders that already exist are accepted, so
  // a name may be used again.
  for (const char* sub : {"", "/Uploads", "/Downloads", "/temp", "/shared"})
    std::filesystem::create_directories(m_folder + sub);
  SMSetAppDataDataDir(m_folder.c_str());
  CSettingsManager::Singleton::Instance()->SetTempDirectory(Path("temp"));
}

CTransferManager& EngineRigTest::Start() {
  CHeard::Register();
  m_engine = CTransferManager::Instance();
  // The links go in before Load and Connect, so whatever those steps send already reaches the
  // recorder.
  m_engine->SetLinks(&m_links);
  m_engine->Load();
  m_engine->Connect();
  m_engine->OnConnectionStateChange(VE2Service::eConnected);
  return *m_engine;
}

std::string EngineRigTest::RunLife(const std::function<std::string()>& life) {
  int channel[2];
  if (pipe(channel) != 0) return "no pipe";
  // The child works on its own copy of memory, so its m_engine, recorder and callback tally never
  // show up in the parent. Only the files on disk, the text in the pipe and the exit status come
  // back.
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(channel[0]);
    Start();
    std::string result = life();
    // Shutdown runs with the recorder still attached, so sends made during it have somewhere to
    // go; only then are the links removed.
    m_engine->DeInit();
    m_engine->SetLinks(nullptr);
    Finalize();
    if (write(channel[1], result.data(), result.size()) < 0) result = "lost";
    close(channel[1]);
    // _exit skips exit handlers and static destructors, which the child inherited from the test
    // process and must not run a second time. The status is 0 only for an empty result.
    _exit(result.empty() ? 0 : 1);
  }
  // The parent must close its own write end, or the read loop below would never see end of file
  // and would hang.
  close(channel[1]);
  std::string result;
  char buffer[512];
  ssize_t n;
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
  close(channel[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child with more text than the pipe holds would
  // block in write and never exit.
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the earlier life died";
  // Covers a non-zero exit that brought no text. If the child's write fails, result becomes
  // "lost", the child exits with 1, and the parent, having read nothing, reports this message.
  if (WEXITSTATUS(status) != 0 && result.empty()) return "the earlier life failed";
  return result;
}

// ---- the sending side --------------------------------------------------------

CShare EngineRigTest::Offer(const std::vector<std::string>& contents, const UID& receiver, unsigned char seed,
                            const std::string& email) {
  CShare share;
  share.package = transfer_test::MakeId(seed);
  share.contents = contents;
  CFileLink link;
  link.m_PackageGuid = share.package;
  link.m_FromUserUID = m_me;
  link.m_ToUserUID = receiver;
  link.m_ToUserEmail = email;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // File ids follow from the seed: seed 0x10 gives 0x30, 0x31 and so on, wrapping at 256. Seeds
    // within a test must lie far enough apart, since a second share seeded 0x30 would get the same
    // value for its package as the first file here.
    const UID file = transfer_test::MakeId(static_cast<unsigned char>(seed + 0x20 + i));
    // The seed keeps files of different shares apart on disk, in decimal: seed 0x10 gives
    // "16-file0.bin". The name offered to the receiver is just "file0.bin".
    const std::string path = Path("shared/" + std::to_string(seed) + "-file" + std::to_string(i) + ".bin");
    transfer_test::WriteFileBytes(path, contents[i]);
    link.AddFileInfo(file, path.c_str(), ("file" + std::to_string(i) + ".bin").c_str(), contents[i].size());
    share.files.push_back(file);
    share.paths.push_back(path);
  }
  share.id = m_engine->AddUploadFile(link);
  m_engine->AddUploadFileContinue(link, share.id, !IsZeroUID(receiver) && email.empty());
  return share;
}

CUploadFile* EngineRigTest::Incoming(const UID& user) {
  static unsigned int context = 100;
  // Each call takes a fresh number, the first being 101, even if the session is then refused. The
  // same number links the connection request to the OnInitiateUpload call that follows.
  ++context;
  const TransportPeerAddress address = 4242;
  if (!m_engine->OnConnectionReq(CMsgAddr(address), user, context)) return nullptr;
  IUploadCallback* callback = m_engine->OnInitiateUpload(context);
  if (callback == nullptr) return nullptr;
  callback->OnAttachedSession();
  callback->OnStateChange(eSessionConnected);
  callback->OnConnectedPeer(address, user);
  // The downcast relies on the engine handing out a CUploadFile behind the callback interface.
  return static_cast<CUploadFile*>(callback);
}

EStatus EngineRigTest::RequestPackage(CUploadFile* upload, const UID& package, const UID& user,
                                      CFileDetails* details) {
  CFileDetails answer;
  const EStatus status = upload->OnRequestPackage(package, user, answer);
  // The details are copied out even when the request is refused, so a test can inspect them in
  // both cases.
  if (details != nullptr) *details = answer;
  return status;
}

EStatus EngineRigTest::RequestFile(CUploadFile* upload, const UID& package, const UID& file, CFileDetails* details) {
  CFileDetails answer;
  // The answer is also the input: the wanted file's id must be in it before the call.
  answer.FileID = file;
  const EStatus status = upload->OnRequestFile(package, answer);
  if (details != nullptr) *details = answer;
  return status;
}

EStatus EngineRigTest::Pull(CUploadFile* upload, const UID& file, unsigned long long from, unsigned long long to,
                            std::string* bytes) {
  std::vector<unsigned char> buffer(CDownloadFile::kMaxChunk);
  // An empty range succeeds without calling the upload, which is how a file of zero bytes passes.
  for (unsigned long long start = from; start < to;) {
    // Chunks are capped by the buffer. With 65536 as the limit, a range of 100000 bytes is asked
    // for as 65536 and then 34464.
    const unsigned int wanted = static_cast<unsigned int>(std::min<unsigned long long>(to - start, buffer.size()));
    unsigned int size = 0;
    const EStatus status = upload->GetChunk(file, start, wanted, buffer.data(), size);
    if (status != eSuccess) return status;
    // A size of zero would keep this loop from ever advancing, and one above the request breaks
    // the limit given to GetChunk.
    if (size == 0 || size > wanted) return eFail;
    if (bytes != nullptr) bytes->append(reinterpret_cast<const char*>(buffer.data()), size);
    // The division always leaves room for one more part, so a full chunk of 65536 gets nine
    // acknowledgements, the first at 7281 and the last exactly at 65536. A chunk of 100 bytes gets
    // a single one at 100.
    const unsigned int parts = size / 8192 + 1;
    for (unsigned int part = 0; part < parts; ++part)
      upload->OnChunkPartAck(file, start + static_cast<unsigned long long>((part + 1) * size / parts));
    upload->OnChunkSent(file, start, size, eChunkOK);
    // Advances by what was delivered, not by what was wanted, so a short chunk is followed by a
    // request for the rest.
    start += size;
  }
  return eSuccess;
}

EStatus EngineRigTest::FetchAll(CUploadFile* upload, const CShare& share, const UID& user) {
  CFileDetails details;
  EStatus status = RequestPackage(upload, share.package, user, &details);
  if (status != eSuccess) return status;
  // The package document is pulled like a file, with the package's own id in place of a file id.
  status = Pull(upload, share.package, 0, details.fileSize);
  if (status != eSuccess) return status;
  for (const UID& file : share.files) {
    status = RequestFile(upload, share.package, file, &details);
    if (status == eSuccess) status = Pull(upload, file, 0, details.fileSize);
    if (status != eSuccess) return status;
  }
  return eSuccess;
}

void EngineRigTest::Close(ITransportCallback* transfer, EDisconnectInfo who, CCloseReason reason) {
  // Mirrors the opening calls in reverse: peer, state, then detachment. The shared transport
  // interface lets it serve uploads and downloads alike.
  transfer->OnDisconnectedPeer(who, reason);
  transfer->OnStateChange(eSessionClosed);
  transfer->OnDetachedSession();
}

std::shared_ptr<CUploadFile> EngineRigTest::UploadOf(unsigned long id) {
  // The shared pointer keeps the object alive for as long as the test holds it.
  return CTransferStorage<CUploadFile>::Accessor().GetElement(id);
}

// ---- the receiving side ------------------------------------------------------

unsigned long EngineRigTest::Download(const UID& package, const UID& sender) {
  CFileLink link;
  link.m_PackageGuid = package;
  link.m_FromUserUID = sender;
  link.m_ToUserUID = m_me;
  link.m_bPackage = true;
  m_engine->AddDownloadFile(link);
  TTransferType kind = TT_DOWNLOAD;
  // The id is looked up by package after the download is added; DownloadOf takes this id.
  return m_engine->PackageUID2ID(package, kind);
}

std::shared_ptr<CDownloadFile> EngineRigTest::DownloadOf(unsigned long id) {
  return CTransferStorage<CDownloadFile>::Accessor().GetElement(id);
}

void EngineRigTest::Connect(CDownloadFile& download, const UID& sender) {
  download.OnAttachedSession();
  // Unlike Incoming, this passes through the requested state first, since the receiving side is
  // the one that asks for the session.
  download.OnStateChange(eSessionRequested);
  download.OnStateChange(eSessionConnected);
  download.OnConnectedPeer(4243, sender);
}

void EngineRigTest::Deliver(CDownloadFile& download, const CFileDetails& details, const std::string& bytes,
                            unsigned long long from, CCloseReason end) {
  download.OnReplyFile(details);
  // Here at is an offset into bytes, while from + at is the position in the file. With from at
  // 65536 and 70000 bytes, the chunks land at 65536 and 131072, the second holding 4464 bytes.
  // Empty bytes send only the details and the end.
  for (std::size_t at = 0; at < bytes.size(); at += CDownloadFile::kMaxChunk) {
    const unsigned int size = static_cast<unsigned int>(std::min<std::size_t>(bytes.size() - at, CDownloadFile::kMaxChunk));
    download.OnChunkStart(details.FileID, from + at, size);
    download.OnChunkReceived(details.FileID, from + at, size, reinterpret_cast<const unsigned char*>(bytes.data() + at));
  }
  download.OnCompletedSegment(details.FileID, end);
}

std::string EngineRigTest::DocumentOf(const UID& package, const std::vector<CFileDetails>& files) {
  CFileLink link;
  link.m_PackageGuid = package;
  for (const CFileDetails& file : files)
    link.AddFileInfo(file.FileID, file.sFileName.c_str(), file.sFileName.c_str(), file.fileSize);
  return CXmlHelper::CreatePackageXml(link);
}

CFileDetails EngineRigTest::Details(const UID& id, const std::string& name, unsigned long long size) {
  CFileDetails details;
  details.FileID = id;
  details.sFileName = name;
  details.fileSize = size;
  return details;
}

std::string EngineRigTest::TempPath(const UID& file) const { return SVTools::FileTools::GetTmpFileName(file); }

}  // namespace engine_rig
