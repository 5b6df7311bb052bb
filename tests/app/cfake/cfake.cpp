// The recording fake of libDrovana's SM and SVS exports (see cfake.h). The SM
// setters also forward to the library's own settings store, so that the
// library's transfer links see the same settings as with the real library.
#include "cfake.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern "C" {
// The library's own functions under a second name, because the plain names are defined further
// down. With C linkage a symbol carries no parameter types, so a signature that differs from the
// library's would still link.
void RealFinalize(void);
void RealSMInit(void);
void RealSMSetMyGUID(const unsigned char* guid16);
void RealSMSetMyName(const char* name);
void RealSMSetMyEmail(const char* email);
void RealSMSetDownloadLocation(const char* path);
void RealSMSetTempDirectory(const char* path);
void RealSMSetAppDataDir(const char* path);
void RealSMSetAppDataDataDir(const char* path);
void RealSMSetBandWidth(long level);
void RealSMSetMaxDownloads(long count);
void RealSMSetMaxUploads(long count);
void RealSMSetLocalPort(long port);
void RealSMSetOSType(long type);
bool RealSVSLinkOfferFits(TLHANDLE link);
}

namespace cfake {
namespace {

// Owns copies of the ids and the name, so whoever queued the entry may release its buffers before
// SVSInit reports it.
struct FileInfo {
  Id16 package;
  Id16 file;
  unsigned long long size;
  std::string name;
};

// Everything the fake remembers, guarded by the one mutex. The mutex is not recursive: a function
// holding it must not call Record, Result or a setter, which lock it themselves. Ids serve as map
// keys in the text form that Hex gives them.
struct State {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<std::string, long long> results;
  std::map<unsigned long, int> statuses;
  std::map<unsigned long, unsigned long long> sizes;
  std::map<std::string, unsigned long> uploadIds;
  std::map<std::string, unsigned long> downloadIds;
  std::map<std::pair<unsigned long, std::string>, int> fileProblems;
  std::set<std::pair<unsigned long, std::string>> filesDone;
  std::vector<FileInfo> initFileInfo;
  Callbacks callbacks;
};

// A local static is built on first use, so the state exists even if an export is called during
// static initialization.
State& S() {
  static State state;
  return state;
}

// A null pointer gives an id of 16 zero bytes.
Id16 Copy(const unsigned char* bytes16) {
  Id16 id{};
  if (bytes16 != nullptr) std::copy(bytes16, bytes16 + 16, id.bytes);
  return id;
}

// The Arg overloads turn one argument into its recorded text, chosen by type. They have to stand
// before Join: for built-in and pointer types, a template finds only the overloads declared ahead
// of it.
std::string Arg(const char* text) { return text == nullptr ? std::string("NULL") : "\"" + std::string(text) + "\""; }
std::string Arg(const unsigned char* id) { return id == nullptr ? std::string("NULL") : Hex(id); }
// Passes text through without quotes, for words such as "set" that are not arguments of the call.
std::string Arg(const std::string& raw) { return raw; }
std::string Arg(TLHANDLE link) { return link == nullptr ? std::string("NULL") : std::string("link"); }
std::string Arg(bool value) { return value ? "1" : "0"; }
template <class T>
std::string Arg(T value) {
  return std::to_string(value);
}

// Ends the recursion of the template below once no argument is left, as also happens for a call
// without arguments.
void Join(std::ostringstream&) {}
template <class First, class... Rest>
void Join(std::ostringstream& out, First first, Rest... rest) {
  out << Arg(first);
  if (sizeof...(rest) > 0) out << ", ";
  Join(out, rest...);
}

template <class... Args>
void Record(const char* name, Args... args) {
  // The line is finished before the lock is taken, so the mutex covers only the append.
  // SVSPauseDownload(7, 2) becomes "SVSPauseDownload(7, 2)", and a call without arguments ends in
  // "()".
  std::ostringstream line;
  line << name << "(";
  Join(line, args...);
  line << ")";
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(line.str());
}

// The scripted value for the name, or else the caller's fallback, which is how booleans default to
// 1 and numbers to 0.
long long Result(const char* name, long long fallback) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto found = S().results.find(name);
  return found != S().results.end() ? found->second : fallback;
}

template <class Callback>
void Register(const char* name, Callback& slot, Callback callback) {
  // The std::string picks the unquoted Arg overload; a plain char pointer would be recorded in
  // double quotes. Record has to finish before the lock below, since it takes the same mutex.
  Record(name, std::string(callback != nullptr ? "set" : "null"));
  std::lock_guard<std::mutex> lock(S().mutex);
  slot = callback;
}

}  // namespace

// Reads exactly 16 bytes and does not accept null. "%02x" pads each byte to two digits, so 0x0a
// gives "0a" and different ids cannot share a text.
std::string Hex(const unsigned char* bytes16) {
  std::string text;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes16[i]);
    text += pair;
  }
  return text;
}

// Returns a copy, so a test can walk through it while other threads go on recording.
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}

// A bare name also matches longer ones: "SVSInitiateUpload" finds SVSInitiateUploadToUser too,
// while "SVSInitiateUpload(" does not.
std::vector<std::string> CallsOf(const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& call : Calls())
    if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
  return found;
}

void ClearCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.clear();
}

// Each container is cleared by name, so a new one in State needs its own line here.
void Reset() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.clear();
  S().results.clear();
  S().statuses.clear();
  S().sizes.clear();
  S().uploadIds.clear();
  S().downloadIds.clear();
  S().fileProblems.clear();
  S().filesDone.clear();
  S().initFileInfo.clear();
}

// The name must equal the one the export passes to Result. Exports with a fixed answer, such as
// SVSLoad or SVSSleepUpload, do not look here.
void SetResult(const std::string& function, long long value) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().results[function] = value;
}

void SetTransferStatus(unsigned long id, int status) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().statuses[id] = status;
}

void SetTransferedSize(unsigned long id, unsigned long long size) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().sizes[id] = size;
}

void SetUploadId(const unsigned char* package16, unsigned long id) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().uploadIds[Hex(package16)] = id;
}

void SetDownloadId(const unsigned char* package16, unsigned long id) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().downloadIds[Hex(package16)] = id;
}

void SetTransferFileProblem(unsigned long id, const unsigned char* file16, int problem) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().fileProblems[{id, Hex(file16)}] = problem;
}

void SetTransferFileDone(unsigned long id, const unsigned char* file16) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().filesDone.insert({id, Hex(file16)});
}

Callbacks Registered() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().callbacks;
}

// The name is cut when queued, so SVSInit can hand it on unchanged.
void QueueInitFileInfo(const unsigned char* package16, const unsigned char* file16, unsigned long long size,
                       const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().initFileInfo.push_back(FileInfo{Copy(package16), Copy(file16), size, Cut(name)});
}

void FireFromThread(const std::function<void(const Callbacks&)>& body) {
  // A snapshot taken before the thread starts. No lock is held while the body runs, so callbacks
  // may call any export of the fake.
  const Callbacks callbacks = Registered();
  // Capturing by reference is sound because join waits for the thread. For the same reason the
  // caller must not hold a lock that a callback needs, and an exception leaving the body would end
  // the process.
  std::thread thread([&] { body(callbacks); });
  thread.join();
}

// Counts bytes, not characters: 4096 bytes become 4095, which can split a multi-byte character at
// the end.
std::string Cut(const std::string& text) { return text.size() > 4095 ? text.substr(0, 4095) : text; }

}  // namespace cfake

using cfake::Record;
using cfake::Result;

// ---- Settings: recorded, then handed to the library's own store ----------
void SMInit(void) { Record("SMInit"); RealSMInit(); }
void SMSetMyGUID(const unsigned char* guid16) { Record("SMSetMyGUID", guid16); RealSMSetMyGUID(guid16); }
void SMSetMyName(const char* name) { Record("SMSetMyName", name); RealSMSetMyName(name); }
void SMSetMyEmail(const char* email) { Record("SMSetMyEmail", email); RealSMSetMyEmail(email); }
void SMSetDownloadLocation(const char* path) { Record("SMSetDownloadLocation", path); RealSMSetDownloadLocation(path); }
void SMSetTempDirectory(const char* path) { Record("SMSetTempDirectory", path); RealSMSetTempDirectory(path); }
void SMSetAppDataDir(const char* path) { Record("SMSetAppDataDir", path); RealSMSetAppDataDir(path); }
void SMSetAppDataDataDir(const char* path) { Record("SMSetAppDataDataDir", path); RealSMSetAppDataDataDir(path); }
void SMSetBandWidth(long level) { Record("SMSetBandWidth", level); RealSMSetBandWidth(level); }
void SMSetMaxDownloads(long count) { Record("SMSetMaxDownloads", count); RealSMSetMaxDownloads(count); }
void SMSetMaxUploads(long count) { Record("SMSetMaxUploads", count); RealSMSetMaxUploads(count); }
void SMSetLocalPort(long port) { Record("SMSetLocalPort", port); RealSMSetLocalPort(port); }
void SMSetOSType(long type) { Record("SMSetOSType", type); RealSMSetOSType(type); }
// Recorded only, so the settings forwarded to the library's store are not torn down by this call.
void Finalize(void) { Record("Finalize"); }

// ---- Life cycle and callbacks ----------------------------------------------
bool SVSInit(void) {
  Record("SVSInit");
  std::vector<cfake::FileInfo> reloaded;
  TransferFileInfoRecievedCallback callback;
  {
    // The list and the callback are copied under the lock and used after it is released, since a
    // callback that calls an export would otherwise deadlock. The queue is not emptied: a second
    // SVSInit reports the same files again until Reset.
    std::lock_guard<std::mutex> lock(cfake::S().mutex);
    reloaded = cfake::S().initFileInfo;
    callback = cfake::S().callbacks.transferFileInfo;
  }
  // Reloaded downloads report their files on the caller's thread.
  if (callback != nullptr)
    for (const cfake::FileInfo& info : reloaded)
      callback(info.package.bytes, info.file.bytes, info.size, info.name.c_str());
  // The result is looked up after the reports, so a scripted failure still delivers the queued
  // files.
  return Result("SVSInit", 1) != 0;
}
void SVSDeinit(void) { Record("SVSDeinit"); }
bool SVSLoad(void) { Record("SVSLoad"); return true; }

// Defines one registration export: its own name becomes the recorded text, and the member names
// the slot in Callbacks that it fills.
#define CFAKE_REGISTER(Export, Type, member) \
  void Export(Type callback) { cfake::Register(#Export, cfake::S().callbacks.member, callback); }
CFAKE_REGISTER(SVSRegisterUploadPackageCompletedCallback, UploadPackageCompletedCallback, uploadPackageCompleted)
CFAKE_REGISTER(SVSRegisterUploadFileCompletedCallback, UploadFileCompletedCallback, uploadFileCompleted)
CFAKE_REGISTER(SVSRegisterDownloadPackageCompletedCallback, DownloadPackageCompletedCallback, downloadPackageCompleted)
CFAKE_REGISTER(SVSRegisterDownloadFileCompletedCallback, DownloadFileCompletedCallback, downloadFileCompleted)
CFAKE_REGISTER(SVSRegisterTransferFileInfoRecievedCallback, TransferFileInfoRecievedCallback, transferFileInfo)
CFAKE_REGISTER(SVSRegisterTransferLinkRecievedCallback, TransferLinkRecievedCallback, transferLink)
CFAKE_REGISTER(SVSRegisterTransferRequestRecievedCallback, TransferRequestRecievedCallback, transferRequest)
CFAKE_REGISTER(SVSRegisterTransferUserStatusRecievedCallback, TransferUserStatusRecievedCallback, transferUserStatus)
CFAKE_REGISTER(SVSRegisterUserInfoRequestRecievedCallback, UserInfoRequestRecievedCallback, userInfoRequest)
CFAKE_REGISTER(SVSRegisterUserMessageRecievedCallback, UserMessageRecievedCallback, userMessage)
CFAKE_REGISTER(SVSRegisterUserStatusRecievedCallback, UserStatusRecievedCallback, userStatus)
#undef CFAKE_REGISTER
void SVSRegisterLog(LogCallback callback) { Record("SVSRegisterLog", std::string(callback != nullptr ? "set" : "null")); }

// ---- Connection ------------------------------------------------------------
int SVSConnect(void) { Record("SVSConnect"); return static_cast<int>(Result("SVSConnect", 0)); }
int SVSPerformLogin(void) { Record("SVSPerformLogin"); return static_cast<int>(Result("SVSPerformLogin", 0)); }
int SVSDisconnect(void) { Record("SVSDisconnect"); return 0; }
int SVSPerformLogout(void) { Record("SVSPerformLogout"); return 0; }
// Not recorded, so polling the state adds nothing to the list of calls.
int SVSGetConnectionState(void) { return static_cast<int>(Result("SVSGetConnectionState", 0)); }

// ---- Users and messages ----------------------------------------------------
#define CFAKE_BOOL(Export, ...) return Record(#Export, __VA_ARGS__), Result(#Export, 1) != 0
bool SVSCheckUserStatus(const unsigned char* user16) { CFAKE_BOOL(SVSCheckUserStatus, user16); }
// Written out because CFAKE_BOOL needs at least one argument to record; without one, its Record
// call would end in a stray comma.
bool SVSWakeUpKeepAlive(void) { Record("SVSWakeUpKeepAlive"); return Result("SVSWakeUpKeepAlive", 1) != 0; }
bool SVSRequestUserInfo(const unsigned char* user16) { CFAKE_BOOL(SVSRequestUserInfo, user16); }
bool SVSSendUserMessage(const unsigned char* user16, const char* text) { CFAKE_BOOL(SVSSendUserMessage, user16, text); }
bool SVSSendUserQueuedMessage(const unsigned char* user16, const char* text) {
  CFAKE_BOOL(SVSSendUserQueuedMessage, user16, text);
}

// ---- Starting transfers ----------------------------------------------------
bool SVSInitiateUpload(TLHANDLE link) { CFAKE_BOOL(SVSInitiateUpload, link); }
bool SVSInitiateUploadToUser(TLHANDLE link, const unsigned char* user16) {
  CFAKE_BOOL(SVSInitiateUploadToUser, link, user16);
}
// The library's own answer: it is a property of the link, not of a session.
bool SVSLinkOfferFits(TLHANDLE link) { return RealSVSLinkOfferFits(link); }
bool SVSInitiateDownload(TLHANDLE link) { CFAKE_BOOL(SVSInitiateDownload, link); }
bool SVSSendTransferRequest(const unsigned char* user16, TLHANDLE link) {
  CFAKE_BOOL(SVSSendTransferRequest, user16, link);
}
bool SVSSendEmailFromLink(TLHANDLE link) { CFAKE_BOOL(SVSSendEmailFromLink, link); }
bool SVSSendEmailFromLinkAndSleepIfNot(TLHANDLE link) { CFAKE_BOOL(SVSSendEmailFromLinkAndSleepIfNot, link); }
void SVSSendSleepingMails(void) { Record("SVSSendSleepingMails"); }

// ---- Ids, status and progress ----------------------------------------------
static unsigned long LookUpId(std::map<std::string, unsigned long>& ids, const unsigned char* package16) {
  // Callers pass a reference to the map without holding the lock; its contents are read only from
  // here on.
  std::lock_guard<std::mutex> lock(cfake::S().mutex);
  auto found = ids.find(cfake::Hex(package16));
  // 0 stands for a package without a scripted id.
  return found != ids.end() ? found->second : 0;
}
unsigned long SVSGetUploadTransferID(const unsigned char* package16) {
  return LookUpId(cfake::S().uploadIds, package16);
}
unsigned long SVSGetDownloadTransferID(const unsigned char* package16) {
  return LookUpId(cfake::S().downloadIds, package16);
}
int SVSGetTransferStatus(unsigned long id) {
  std::lock_guard<std::mutex> lock(cfake::S().mutex);
  auto found = cfake::S().statuses.find(id);
  // -1 tells a transfer without a status from one whose status is 0.
  return found != cfake::S().statuses.end() ? found->second : -1;
}
void SVSSetTransferStatus(unsigned long id, int status) {
  Record("SVSSetTransferStatus", id, status);
  // Stores the status as well, so SVSGetTransferStatus returns it afterwards. Record has released
  // the mutex by now, and the setter takes it again.
  cfake::SetTransferStatus(id, status);
}
double SVSGetTransferSpeed(unsigned long) { return 0.0; }
unsigned long long SVSGetTransferedSize(unsigned long id) {
  std::lock_guard<std::mutex> lock(cfake::S().mutex);
  auto found = cfake::S().sizes.find(id);
  return found != cfake::S().sizes.end() ? found->second : 0;
}
long SVSGetActiveUploads(void) { return static_cast<long>(Result("SVSGetActiveUploads", 0)); }
long SVSGetActiveDownloads(void) { return static_cast<long>(Result("SVSGetActiveDownloads", 0)); }
void SVSActivateTransfers(void) { Record("SVSActivateTransfers"); }
void SVSResetTransfer(unsigned long id) { Record("SVSResetTransfer", id); }
int SVSGetTransferFileProblem(unsigned long id, const unsigned char* fileGuid16) {
  // Answers before Hex, which would read through the null pointer.
  if (fileGuid16 == nullptr) return 0;
  std::lock_guard<std::mutex> lock(cfake::S().mutex);
  auto found = cfake::S().fileProblems.find({id, cfake::Hex(fileGuid16)});
  return found != cfake::S().fileProblems.end() ? found->second : 0;
}
bool SVSIsTransferFileDone(unsigned long id, const unsigned char* fileGuid16) {
  if (fileGuid16 == nullptr) return false;
  std::lock_guard<std::mutex> lock(cfake::S().mutex);
  return cfake::S().filesDone.count({id, cfake::Hex(fileGuid16)}) != 0;
}

// ---- Controlling transfers -------------------------------------------------
bool SVSCancelUpload(unsigned long id) { CFAKE_BOOL(SVSCancelUpload, id); }
bool SVSPauseUpload(unsigned long id) { CFAKE_BOOL(SVSPauseUpload, id); }
bool SVSResumeUpload(unsigned long id) { CFAKE_BOOL(SVSResumeUpload, id); }
// Sleeping and waking an upload answer false whatever SetResult says, unlike the download calls
// below, which can be scripted.
bool SVSSleepUpload(unsigned long id) { Record("SVSSleepUpload", id); return false; }
bool SVSWakeUpload(unsigned long id) { Record("SVSWakeUpload", id); return false; }
bool SVSCancelDownload(unsigned long id) { CFAKE_BOOL(SVSCancelDownload, id); }
bool SVSPauseDownload(unsigned long id, int reason) { CFAKE_BOOL(SVSPauseDownload, id, reason); }
bool SVSResumeDownload(unsigned long id) { CFAKE_BOOL(SVSResumeDownload, id); }
bool SVSSleepDownload(unsigned long id) { CFAKE_BOOL(SVSSleepDownload, id); }
bool SVSWakeDownload(unsigned long id) { CFAKE_BOOL(SVSWakeDownload, id); }
bool SVSRelocateDownload(unsigned long id) { CFAKE_BOOL(SVSRelocateDownload, id); }
bool SVSRetrieveDownloadFileList(unsigned long id) { CFAKE_BOOL(SVSRetrieveDownloadFileList, id); }
bool SVSReconnect(unsigned long id) { CFAKE_BOOL(SVSReconnect, id); }
void SVSRemovePendingMessage(const unsigned char* package16) { Record("SVSRemovePendingMessage", package16); }
// Only recorded: the status that SVSGetTransferStatus reports stays as it was.
void SVSNotifyUploadStatus(unsigned long id, int status) { Record("SVSNotifyUploadStatus", id, status); }
void SVSNotifyDownloadStatus(unsigned long id, int status) { Record("SVSNotifyDownloadStatus", id, status); }
#undef CFAKE_BOOL
