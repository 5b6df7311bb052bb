/*
 * Offers the settings store, transfer links and the transfer engine as plain C functions. Ids
 * cross this border as 16 raw bytes, texts as zero-terminated strings, and links as opaque handles
 * to CFileLink objects that the caller owns from TLCreate to TLDelete. Link functions work without
 * an engine; most engine functions go through WithEngine, which finds the running engine, calls
 * it, and otherwise returns a fallback value. SVSInit therefore has to come before those calls,
 * and SVSDeinit ends the span in which they have an effect. Callbacks are registered on the engine
 * object whether or not it runs.
 */
#include "main/SVService.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "FileTransfer/FileLink.h"
#include "FileTransfer/StringTools.h"
#include "main/SettingsManager.h"
#include "sti/Logger.h"
#include "sti/Singleton.h"

void SMSetAppDataDir(const char* path) {
  CSettingsManager::Singleton::Instance()->m_AppDataDir = path ? path : "";
}

void Finalize(void) {
  try {
    sti::SingletonManager::Done();
  } catch (...) {
    // Nothing may escape through the C interface.
  }
}

// ---- Settings, transfer links, offline strings and tools -----------------
// Thin wrappers: each converts its C arguments and calls one operation of
// the settings store, CFileLink or the string tools. No export lets an
// exception reach the caller.

namespace {

typedef sti::arrayx<unsigned char, 16> UID;

// Never more than the buffer the caller is documented to pass.
constexpr size_t kTextBufferSize = SVS_TEXT_BUFFER_SIZE;
// The offline share name is copied like strncpy with this limit.
constexpr size_t kOfflineNameBytes = 21;

// Result is deduced from the failure argument, so the type of that literal fixes the return type:
// 0ul gives unsigned long, and the body's value is converted to it.
template <class Result, class Body>
Result Guarded(Result failure, Body body) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Chosen by argument count when there is nothing to return. Whatever the body finished before it
// threw stays done, and the caller gets no sign of the failure.
template <class Body>
void Guarded(Body body) {
  try {
    body();
  } catch (...) {
  }
}

// Building a std::string from a null pointer is undefined, so null is turned into an empty text
// here. Setters built on this therefore clear a field when given null.
std::string TextOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Copies at most kTextBufferSize bytes with the terminating zero; a text that
// does not fit is cut before the UTF-8 character that would cross the limit.
void CopyText(const std::string& text, char* out) {
  if (out == nullptr) return;
  // One byte is held back for the terminating zero, so the last index that can be written is
  // kTextBufferSize - 1.
  const size_t length = SVTools::StringTools::Utf8HeadLength(text, kTextBufferSize - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Reads 16 bytes, with no length to check them against. Null gives a default UID, which looks like
// any other id afterwards, so callers that must refuse a missing id test the pointer before
// calling this.
UID IdOf(const unsigned char* bytes16) {
  UID id;
  if (bytes16 != nullptr) SVTools::StringTools::ByteArr2UID(bytes16, id);
  return id;
}

// Writes 16 bytes, or nothing when the caller passes null because it does not want the id.
void CopyId(const UID& id, unsigned char* out16) {
  if (out16 != nullptr) SVTools::StringTools::UID2ByteArr(id, out16);
}

// The cast cannot tell what a handle points to. It must be null or come from TLCreate and not yet
// have gone to TLDelete; callers test only for null.
CFileLink* LinkOf(TLHANDLE handle) { return static_cast<CFileLink*>(handle); }

// The file at index, or null when the index lies outside the file list.
FILE_INFO* FileOf(TLHANDLE handle, int index) {
  CFileLink* link = LinkOf(handle);
  // The sign is tested before the cast, since -1 would become the largest size_t. With three
  // files, indexes 0 to 2 pass and 3 gives null.
  if (link == nullptr || index < 0 || static_cast<size_t>(index) >= link->m_Files.size()) return nullptr;
  // Points into the link's own list, so the pointer is meant for immediate use, before files are
  // added or the link is deleted.
  return &link->m_Files[static_cast<size_t>(index)];
}

// The member pointer picks the field, so one body serves all text properties of a link. A null
// link is ignored without notice.
void SetText(TLHANDLE handle, std::string CFileLink::*field, const char* text) {
  Guarded([&] {
    if (CFileLink* link = LinkOf(handle)) link->*field = TextOf(text);
  });
}

// A null link produces an empty text instead of leaving the buffer as it was, so the caller does
// not read stale content from an earlier call.
void GetText(TLHANDLE handle, std::string CFileLink::*field, char* out) {
  Guarded([&] {
    const CFileLink* link = LinkOf(handle);
    CopyText(link != nullptr ? link->*field : std::string(), out);
  });
}

// An index outside the list changes nothing, and the caller is not told. Files have to be added
// with TLAddFile before their texts can be set.
void SetFileText(TLHANDLE handle, int index, std::string FILE_INFO::*field, const char* text) {
  Guarded([&] {
    if (FILE_INFO* file = FileOf(handle, index)) file->*field = TextOf(text);
  });
}

// An index outside the list reads as an empty text, the same as a file whose field is empty;
// TLGetFileCount tells the two apart.
void GetFileText(TLHANDLE handle, int index, std::string FILE_INFO::*field, char* out) {
  Guarded([&] {
    const FILE_INFO* file = FileOf(handle, index);
    CopyText(file != nullptr ? file->*field : std::string(), out);
  });
}

// Null input does not keep the old id: IdOf turns it into a default UID, which overwrites the
// field.
void SetId(TLHANDLE handle, UID CFileLink::*field, const unsigned char* in16) {
  if (CFileLink* link = LinkOf(handle)) link->*field = IdOf(in16);
}

// For a null link the caller receives a default UID, so the 16 bytes are filled in either case.
void GetId(TLHANDLE handle, UID CFileLink::*field, unsigned char* out16) {
  const CFileLink* link = LinkOf(handle);
  CopyId(link != nullptr ? link->*field : UID(), out16);
}

void SetSetting(CSettingText& setting, const char* text) {
  // The text is built before the assignment, so if that allocation fails the setting keeps its old
  // value.
  Guarded([&] { setting = TextOf(text); });
}

}  // namespace

void SMInit(void) { CSettingsManager::Singleton::Instance()->Init(); }

void SMSetMyGUID(const unsigned char* guid16) { CSettingsManager::Singleton::Instance()->SetMyGUID(IdOf(guid16)); }

void SMSetMyName(const char* name) { SetSetting(CSettingsManager::Singleton::Instance()->m_MyName, name); }

void SMSetMyEmail(const char* email) { SetSetting(CSettingsManager::Singleton::Instance()->m_MyEmail, email); }

void SMSetDownloadLocation(const char* path) { SetSetting(CSettingsManager::Singleton::Instance()->m_DownloadLocation, path); }

void SMSetTempDirectory(const char* path) {
  // Goes through the store's own method, unlike the neighbouring paths, which are assigned to
  // their fields directly. Keep the call when changing this, so that the method is not bypassed.
  Guarded([&] { CSettingsManager::Singleton::Instance()->SetTempDirectory(TextOf(path)); });
}

void SMSetAppDataDataDir(const char* path) { SetSetting(CSettingsManager::Singleton::Instance()->m_AppDataDataDir, path); }

void SMSetBandWidth(long level) { CSettingsManager::Singleton::Instance()->m_BandWidth = level; }

void SMSetMaxDownloads(long count) { CSettingsManager::Singleton::Instance()->m_MaxDownloads = count; }

void SMSetMaxUploads(long count) { CSettingsManager::Singleton::Instance()->m_MaxUploads = count; }

void SMSetLocalPort(long port) { CSettingsManager::Singleton::Instance()->m_LocalPort = port; }

void SMSetOSType(long type) { CSettingsManager::Singleton::Instance()->SetOSType(type); }

TLHANDLE TLCreate(void) {
  // The type is named because a bare nullptr would make Result its own null type instead of
  // TLHANDLE. Null comes back if the link cannot be created.
  return Guarded<TLHANDLE>(nullptr, [] {
    std::unique_ptr<CFileLink> link = std::make_unique<CFileLink>();
    // release() hands ownership to the caller, who must give the handle to TLDelete exactly once.
    return static_cast<TLHANDLE>(link.release());
  });
}

void TLDelete(TLHANDLE link) {
  // The owner destroys the link when it leaves scope at the end of this function. A null handle
  // does nothing; any other handle, and each copy of it, is dead afterwards.
  std::unique_ptr<CFileLink> owned(LinkOf(link));
}

void TLAddFile(TLHANDLE link, const unsigned char* fileGuid16, const char* fullPath, const char* shortName,
               unsigned long long size) {
  Guarded([&] {
    // A null id is not refused: the file is added with the default UID that IdOf returns. A null
    // link adds nothing.
    if (CFileLink* target = LinkOf(link)) target->AddFileInfo(IdOf(fileGuid16), fullPath, shortName, size);
  });
}

// 0 stands for a null link as well as for one without files, so a loop from 0 to this count needs
// no separate test of the handle.
int TLGetFileCount(TLHANDLE link) { return LinkOf(link) != nullptr ? LinkOf(link)->GetFileCount() : 0; }

unsigned long long TLGetTotalFileSize(TLHANDLE link) {
  // Reads the total kept on the link and does not add up the file sizes here.
  return LinkOf(link) != nullptr ? LinkOf(link)->m_TotalFileSize : 0;
}

// The id accessors differ only in the member pointer they pass on. Each buffer must span 16 bytes,
// and a null one is skipped when reading but resets the id when writing.
void TLGetPackageGuid(TLHANDLE link, unsigned char* out16) { GetId(link, &CFileLink::m_PackageGuid, out16); }
void TLSetPackageGuid(TLHANDLE link, const unsigned char* in16) { SetId(link, &CFileLink::m_PackageGuid, in16); }
void TLGetShareUID(TLHANDLE link, unsigned char* out16) { GetId(link, &CFileLink::m_ShareUID, out16); }
void TLSetShareUID(TLHANDLE link, const unsigned char* in16) { SetId(link, &CFileLink::m_ShareUID, in16); }
void TLGetFromUserUID(TLHANDLE link, unsigned char* out16) { GetId(link, &CFileLink::m_FromUserUID, out16); }
void TLSetFromUserUID(TLHANDLE link, const unsigned char* in16) { SetId(link, &CFileLink::m_FromUserUID, in16); }
void TLGetToUserUID(TLHANDLE link, unsigned char* out16) { GetId(link, &CFileLink::m_ToUserUID, out16); }
void TLSetToUserUID(TLHANDLE link, const unsigned char* in16) { SetId(link, &CFileLink::m_ToUserUID, in16); }

// A null link reads as false, like a link whose flag is not set. The same holds for
// TLGetRequested.
bool TLGetPublished(TLHANDLE link) { return LinkOf(link) != nullptr && LinkOf(link)->m_bPublished; }

void TLSetPublished(TLHANDLE link, bool published) {
  if (CFileLink* target = LinkOf(link)) target->m_bPublished = published;
}

bool TLGetRequested(TLHANDLE link) { return LinkOf(link) != nullptr && LinkOf(link)->m_bRequested; }

void TLSetRequested(TLHANDLE link, bool requested) {
  if (CFileLink* target = LinkOf(link)) target->m_bRequested = requested;
}

int TLGetDeviceType(TLHANDLE link) { return LinkOf(link) != nullptr ? LinkOf(link)->m_PeerDeviceType : 0; }

void TLSetPeerDeviceType(TLHANDLE link, int type) {
  // The getter reads m_PeerDeviceType directly, but changes go through the link's method, so the
  // two are not a plain pair of field accessors.
  if (CFileLink* target = LinkOf(link)) target->SetPeerDeviceType(type);
}

// For all these text getters, out must have room for SVS_TEXT_BUFFER_SIZE bytes, whatever length
// is expected. A longer value comes back cut, so reading a text and setting it again can lose its
// tail.
void TLGetFromUserEmail(TLHANDLE link, char* out) { GetText(link, &CFileLink::m_FromUserEmail, out); }
void TLSetFromUserEmail(TLHANDLE link, const char* text) { SetText(link, &CFileLink::m_FromUserEmail, text); }
void TLGetFromUserName(TLHANDLE link, char* out) { GetText(link, &CFileLink::m_FromUserName, out); }
void TLSetFromUserName(TLHANDLE link, const char* text) { SetText(link, &CFileLink::m_FromUserName, text); }
void TLGetToUserEmail(TLHANDLE link, char* out) { GetText(link, &CFileLink::m_ToUserEmail, out); }
void TLSetToUserEmail(TLHANDLE link, const char* text) { SetText(link, &CFileLink::m_ToUserEmail, text); }
void TLGetToUserName(TLHANDLE link, char* out) { GetText(link, &CFileLink::m_ToUserName, out); }
void TLSetToUserName(TLHANDLE link, const char* text) { SetText(link, &CFileLink::m_ToUserName, text); }
void TLGetEmailSubject(TLHANDLE link, char* out) { GetText(link, &CFileLink::m_EmailSubject, out); }
void TLSetEmailSubject(TLHANDLE link, const char* text) { SetText(link, &CFileLink::m_EmailSubject, text); }
void TLGetEmailMessage(TLHANDLE link, char* out) { GetText(link, &CFileLink::m_EmailMessage, out); }
void TLSetEmailMessage(TLHANDLE link, const char* text) { SetText(link, &CFileLink::m_EmailMessage, text); }
void TLGetURL(TLHANDLE link, char* out) { GetText(link, &CFileLink::m_URL, out); }
void TLSetURL(TLHANDLE link, const char* text) { SetText(link, &CFileLink::m_URL, text); }

void TLGetFileGuid(TLHANDLE link, int index, unsigned char* out16) {
  // The lookup covers a null link and an index outside the list alike; both hand out a default
  // UID.
  const FILE_INFO* file = FileOf(link, index);
  CopyId(file != nullptr ? file->m_FileGuid : UID(), out16);
}

void TLSetFileGuid(TLHANDLE link, int index, const unsigned char* in16) {
  // As with the link's own ids, null input overwrites the file's id with a default UID.
  if (FILE_INFO* file = FileOf(link, index)) file->m_FileGuid = IdOf(in16);
}

void TLGetFilePath(TLHANDLE link, int index, char* out) { GetFileText(link, index, &FILE_INFO::m_FullPath, out); }
void TLSetFilePath(TLHANDLE link, int index, const char* path) {
  SetFileText(link, index, &FILE_INFO::m_FullPath, path);
}
void TLGetFileShortName(TLHANDLE link, int index, char* out) {
  GetFileText(link, index, &FILE_INFO::m_ShortName, out);
}
void TLSetFileShortName(TLHANDLE link, int index, const char* name) {
  SetFileText(link, index, &FILE_INFO::m_ShortName, name);
}

unsigned long long TLGetFileSize(TLHANDLE link, int index) {
  const FILE_INFO* file = FileOf(link, index);
  // 0 is returned for a missing file as well as for an empty one, so check the index against
  // TLGetFileCount where the difference matters.
  return file != nullptr ? file->m_Size : 0;
}

void TLSetFileSize(TLHANDLE link, int index, unsigned long long size) {
  // The link also keeps m_TotalFileSize, so a size is changed through the link's method and not by
  // writing the file's m_Size here.
  if (CFileLink* target = LinkOf(link)) target->SetFileSize(index, size);
}

void TLToString(TLHANDLE link, char* out) {
  // The result obeys the same buffer limit as the other texts. A string that was cut is only the
  // head of what the link produced, and that is all TLFromString would get back.
  Guarded([&] { CopyText(LinkOf(link) != nullptr ? LinkOf(link)->ToString() : std::string(), out); });
}

bool TLFromString(TLHANDLE link, const char* text) {
  // False covers a null link, a text that FromString rejects, and an exception while reading it.
  // Null text is passed on as an empty string.
  return Guarded(false, [&] { return LinkOf(link) != nullptr && LinkOf(link)->FromString(TextOf(text)); });
}

void SLMakeOfflineString(char* out, unsigned long long userId, const unsigned char* shareGuid16,
                         const char* shareName, unsigned long long totalSize, int fileCount) {
  const UID share = IdOf(shareGuid16);
  // Declared outside the guard because the log statement below reads them. If building the string
  // throws, out is left untouched and the log shows whatever had been filled in by then.
  std::string name;
  std::string text;
  Guarded([&] {
    name = TextOf(shareName);
    // The count is widened with its sign, as the application's int is.
    text = CFileLink::MakeOfflineString(userId, share, name, totalSize,
                                        static_cast<unsigned long>(static_cast<long>(fileCount)));
    CopyText(text, out);
  });
  LOG_DEBUG << "offline str:" << text << ",user_id:" << userId << ",share_guid"
            << SVTools::StringTools::fid2str(share) << ",share name:" << name << ",total_size" << totalSize
            << ",file_count:" << fileCount;
}

bool SLParseOfflineString(const char* text, unsigned long long* userId, unsigned char* shareGuid16,
                          char* shareName, unsigned long long* totalSize, int* fileCount) {
  std::string offline;
  // These start at zero because they are copied to the caller even when parsing fails. Only the
  // return value says whether the outputs mean anything.
  unsigned long long user = 0;
  unsigned long long total = 0;
  unsigned long count = 0;
  UID share;
  std::string name;
  const bool parsed = Guarded(false, [&] {
    offline = TextOf(text);
    return CFileLink::ParseOfflineString(offline, user, share, name, total, count);
  });
  // Each output is optional: a null pointer skips that value and leaves the others unaffected.
  if (userId != nullptr) *userId = user;
  CopyId(share, shareGuid16);
  if (shareName != nullptr) std::strncpy(shareName, name.c_str(), kOfflineNameBytes);
  if (totalSize != nullptr) *totalSize = total;
  // Keeps the low 32 bits, which undoes the widening in SLMakeOfflineString: a count of -1 was
  // widened to all one bits, becomes 0xFFFFFFFF here, and ends as -1 again.
  if (fileCount != nullptr) *fileCount = static_cast<int>(static_cast<unsigned int>(count));
  LOG_DEBUG << "offline str:" << offline << ",user_id:" << user << ",share_guid"
            << SVTools::StringTools::fid2str(share) << ",share name:" << name << ",total_size" << total
            << ",file_count:" << count;
  return parsed;
}

void ToolGetEncodedString(const char* text, char* out) {
  // The buffer limit applies to the encoded text, which can be longer than the input because
  // escaped bytes take three characters each.
  Guarded([&] { CopyText(SVTools::StringTools::URLEncode2(TextOf(text)), out); });
}

void ToolGetEncodedGUIDString(const unsigned char* uid16, char* out) {
  Guarded([&] {
    // The 16 bytes become a UID, then its text form, then the encoded text. Null input is encoded
    // as the default UID and not as an empty string.
    CopyText(SVTools::StringTools::URLEncode2(SVTools::StringTools::UID2String(IdOf(uid16), false)), out);
  });
}

// ---- Engine: life cycle, callbacks, connection and transfers -------------
// Each export reaches the engine only once SVSInit started it and until
// SVSDeinit stopped it; outside that span the failure value is returned and
// nothing is touched. No exception leaves an export.

#include "FileTransfer/MainManager.h"
#include "FileTransfer/TransferManager.h"

namespace {

// The running engine, or null before SVSInit and after SVSDeinit.
CTransferManager* RunningEngine() {
  // Existing may return null, and that counts as not running. An engine object that exists but is
  // not initialised counts the same, as callbacks can be registered before the start.
  CTransferManager* engine = CTransferManager::Existing();
  return engine != nullptr && engine->IsInitialised() ? engine : nullptr;
}

template <class Result, class Body>
Result WithEngine(Result failure, Body body) {
  // The guard lies outside the lookup, so an exception from either the lookup or the body ends in
  // the same failure value. The explicit return type lets the body return a related type, such as
  // an int for a long.
  return Guarded(failure, [&]() -> Result {
    CTransferManager* engine = RunningEngine();
    return engine != nullptr ? body(*engine) : failure;
  });
}

template <class Callback>
void Register(void (CTransferManager::*setter)(Callback), Callback callback) {
  // Uses Instance and not RunningEngine, so registration does not depend on SVSInit having
  // succeeded. No result is returned if it fails.
  Guarded([&] { (CTransferManager::Instance()->*setter)(callback); });
}

}  // namespace

bool SVSInit(void) {
  // Start and stop go through CMainManager, while the other engine exports talk to
  // CTransferManager directly. A throw during the start is reported as false.
  return Guarded(false, [] { return CMainManager::Singleton::Instance()->Init(); });
}

void SVSDeinit(void) {
  Guarded([] {
    LOG_DEBUG << "SVSDeinit";
    // Without a running engine the call only logs, so stopping twice or before a start does not
    // reach DeInit.
    if (RunningEngine() != nullptr) CMainManager::Singleton::Instance()->DeInit();
  });
}

bool SVSLoad(void) {
  // The fallback is true as well, so the result does not tell whether Load ran.
  return WithEngine(true, [](CTransferManager& engine) {
    engine.Load();
    return true;
  });
}

void SVSRegisterDownloadFileCompletedCallback(DownloadFileCompletedCallback callback) {
  // The callback type is deduced from both the setter and the argument. They have to agree
  // exactly, so pairing a callback with the wrong setter does not compile unless the two types are
  // identical.
  Register(&CTransferManager::RegisterDownloadFileCompletedCallback, callback);
}
void SVSRegisterUploadFileCompletedCallback(UploadFileCompletedCallback callback) {
  Register(&CTransferManager::RegisterUploadFileCompletedCallback, callback);
}
void SVSRegisterDownloadPackageCompletedCallback(DownloadPackageCompletedCallback callback) {
  Register(&CTransferManager::RegisterDownloadPackageCompletedCallback, callback);
}
void SVSRegisterUploadPackageCompletedCallback(UploadPackageCompletedCallback callback) {
  Register(&CTransferManager::RegisterUploadPackageCompletedCallback, callback);
}
void SVSRegisterTransferFileInfoRecievedCallback(TransferFileInfoRecievedCallback callback) {
  Register(&CTransferManager::RegisterTransferFileInfoRecievedCallback, callback);
}
void SVSRegisterTransferLinkRecievedCallback(TransferLinkRecievedCallback callback) {
  Register(&CTransferManager::RegisterTransferLinkRecievedCallback, callback);
}
void SVSRegisterTransferRequestRecievedCallback(TransferRequestRecievedCallback callback) {
  Register(&CTransferManager::RegisterTransferRequestRecievedCallback, callback);
}
void SVSRegisterTransferUserStatusRecievedCallback(TransferUserStatusRecievedCallback callback) {
  Register(&CTransferManager::RegisterTransferUserStatusRecievedCallback, callback);
}
void SVSRegisterUserInfoRequestRecievedCallback(UserInfoRequestRecievedCallback callback) {
  Register(&CTransferManager::RegisterUserInfoRequestRecievedCallback, callback);
}
void SVSRegisterUserMessageRecievedCallback(UserMessageRecievedCallback callback) {
  Register(&CTransferManager::RegisterUserMessageRecievedCallback, callback);
}
void SVSRegisterUserStatusRecievedCallback(UserStatusRecievedCallback callback) {
  Register(&CTransferManager::RegisterUserStatusRecievedCallback, callback);
}
void SVSRegisterLog(LogCallback callback) { Register(&CTransferManager::RegisterLog, callback); }

int SVSConnect(void) {
  // The status travels as a plain int. eFail is also the answer when no engine runs, so it does
  // not prove that a connection was attempted.
  return WithEngine(static_cast<int>(eFail), [](CTransferManager& engine) { return static_cast<int>(engine.Connect()); });
}
int SVSPerformLogin(void) { return SVSConnect(); }
int SVSDisconnect(void) {
  // Returns 0 whether or not there was an engine to disconnect, so a caller may use it without
  // checking the state first.
  return WithEngine(0, [](CTransferManager& engine) {
    engine.Disconnect();
    return 0;
  });
}
int SVSPerformLogout(void) { return SVSDisconnect(); }
int SVSGetConnectionState(void) {
  // 0 is the answer without a running engine, so it must be read as not connected and not as a
  // state the engine reported.
  return WithEngine(0, [](CTransferManager& engine) { return engine.GetConnectionState(); });
}

bool SVSInitiateUpload(TLHANDLE handle) {
  return WithEngine(false, [&](CTransferManager& engine) {
    CFileLink* link = LinkOf(handle);
    if (link == nullptr) return false;
    // Both steps get the same private copy, so a change to the caller's link between them cannot
    // make them disagree. The order is fixed too: AddUploadFile supplies the id that
    // AddUploadFileContinue needs.
    const CFileLink copy = *link;
    const unsigned long id = engine.AddUploadFile(copy);
    return engine.AddUploadFileContinue(copy, id, false);
  });
}

bool SVSInitiateUploadToUser(TLHANDLE handle, const unsigned char* user16) {
  return WithEngine(false, [&](CTransferManager& engine) {
    CFileLink* link = LinkOf(handle);
    // A null user is refused here because IdOf would otherwise turn it into a default UID and the
    // upload would be addressed to that.
    if (link == nullptr || user16 == nullptr) return false;
    return engine.UploadFileByConnectionState(*link, IdOf(user16));
  });
}

bool SVSLinkOfferFits(TLHANDLE handle) {
  CFileLink* link = LinkOf(handle);
  // Needs no running engine, since OfferFits is called on the class. A null link counts as
  // fitting, so true alone does not show that there is a link to offer.
  return link == nullptr || CTransferManager::OfferFits(*link);
}

bool SVSInitiateDownload(TLHANDLE handle) {
  return WithEngine(false, [&](CTransferManager& engine) {
    CFileLink* link = LinkOf(handle);
    // The engine is given the caller's own link, not a copy as in SVSInitiateUpload, so the handle
    // must stay alive for the whole call.
    return link != nullptr && engine.AddDownloadFile(*link);
  });
}

unsigned long SVSGetUploadTransferID(const unsigned char* package16) {
  return WithEngine(0ul, [&](CTransferManager& engine) {
    // The kind limits the lookup to uploads; SVSGetDownloadTransferID does the same for downloads.
    // Both give 0 for a null id and when no engine runs.
    TTransferType kind = TT_UPLOAD;
    return package16 != nullptr ? engine.PackageUID2ID(IdOf(package16), kind) : 0ul;
  });
}

unsigned long SVSGetDownloadTransferID(const unsigned char* package16) {
  return WithEngine(0ul, [&](CTransferManager& engine) {
    TTransferType kind = TT_DOWNLOAD;
    return package16 != nullptr ? engine.PackageUID2ID(IdOf(package16), kind) : 0ul;
  });
}

int SVSGetTransferStatus(unsigned long id) {
  // The fallback is -1 here, while most neighbouring queries fall back to 0.
  return WithEngine(-1, [&](CTransferManager& engine) { return engine.GetStatus(id); });
}

void SVSSetTransferStatus(unsigned long id, int status) {
  WithEngine(0, [&](CTransferManager& engine) {
    // The int is cast to the enum without a range check, so the caller must pass one of its
    // values. The 0 returned below only satisfies WithEngine, which needs a result type.
    engine.SetStatus(id, static_cast<TD_STATUS>(status));
    return 0;
  });
}

double SVSGetTransferSpeed(unsigned long id) {
  // 0.0 may mean a transfer that stands still or no running engine; the speed alone does not
  // separate them.
  return WithEngine(0.0, [&](CTransferManager& engine) { return engine.GetTransferSpeed(id); });
}

unsigned long long SVSGetTransferedSize(unsigned long id) {
  return WithEngine(0ull, [&](CTransferManager& engine) { return engine.GetTransferedSize(id); });
}

long SVSGetActiveUploads(void) {
  // The 0l literal makes the result a long, to which the engine's count is converted. No engine
  // reads as no uploads.
  return WithEngine(0l, [](CTransferManager& engine) { return engine.GetUploadsCount(); });
}

long SVSGetActiveDownloads(void) {
  return WithEngine(0l, [](CTransferManager& engine) { return engine.GetDownloadsCount(); });
}

void SVSActivateTransfers(void) {
  WithEngine(0, [](CTransferManager& engine) {
    engine.Activate(true);
    return 0;
  });
}

void SVSResetTransfer(unsigned long id) {
  WithEngine(0, [&](CTransferManager& engine) {
    engine.ResetTransfer(id);
    return 0;
  });
}

// ---- Engine: users, messages, link mails and transfer controls -----------

const unsigned int TransferRateLimits[3] = {65536u, 131072u, 0xFFFFFFFFu};

namespace {

template <class Body>
bool WithUser(const unsigned char* user16, Body body) {
  // The null test stands before IdOf in the same condition, so the body never sees the default UID
  // that a missing user would produce. False covers a missing user, no engine, an exception, and a
  // refusal by the body.
  return WithEngine(false, [&](CTransferManager& engine) { return user16 != nullptr && body(engine, IdOf(user16)); });
}

template <class Body>
bool WithLink(TLHANDLE handle, Body body) {
  return WithEngine(false, [&](CTransferManager& engine) {
    CFileLink* link = LinkOf(handle);
    // The body works on a temporary copy, so nothing it does reaches the caller's link. The copy
    // is gone once the body returns, so a reference to it must not be kept.
    return link != nullptr && body(engine, CFileLink(*link));
  });
}

// Lets bodies without a result use WithEngine by returning a dummy 0. The outcome is dropped, so
// callers cannot see whether the engine was running.
template <class Body>
void WithEngineDo(Body body) {
  WithEngine(0, [&](CTransferManager& engine) {
    body(engine);
    return 0;
  });
}

}  // namespace

bool SVSCheckUserStatus(const unsigned char* user16) {
  return WithUser(user16, [](CTransferManager& engine, const UID& user) { return engine.CheckUserOnline(user); });
}

bool SVSWakeUpKeepAlive(void) {
  // Runs the same check as SVSCheckUserStatus but with a default UID. It calls WithEngine directly
  // because WithUser would insist on a user pointer.
  return WithEngine(false, [](CTransferManager& engine) { return engine.CheckUserOnline(UID()); });
}

bool SVSRequestUserInfo(const unsigned char* user16) {
  return WithUser(user16, [](CTransferManager& engine, const UID& user) { return engine.RequestContactInfo(user); });
}

bool SVSSendUserMessage(const unsigned char* user16, const char* text) {
  return WithUser(user16,
                  [&](CTransferManager& engine, const UID& user) { return engine.SendUserMessage(user, TextOf(text)); });
}

bool SVSSendUserQueuedMessage(const unsigned char* user16, const char* text) {
  return WithUser(user16, [&](CTransferManager& engine, const UID& user) {
    return engine.SendUserQueuedMessage(user, TextOf(text));
  });
}

bool SVSSendTransferRequest(const unsigned char* user16, TLHANDLE handle) {
  return WithLink(handle, [&](CTransferManager& engine, const CFileLink& link) {
    // WithLink checks only the link, so the user has to be tested here before its 16 bytes are
    // read.
    return user16 != nullptr && engine.SendFileInfo(IdOf(user16), link);
  });
}

bool SVSSendEmailFromLink(TLHANDLE handle) {
  return WithLink(handle, [](CTransferManager& engine, const CFileLink& link) { return engine.SendEmailFromLink(link); });
}

bool SVSSendEmailFromLinkAndSleepIfNot(TLHANDLE handle) {
  return WithLink(handle, [](CTransferManager& engine, const CFileLink& link) {
    return engine.SendEmailFromLinkAndSleepIfNot(link);
  });
}

void SVSSendSleepingMails(void) {
  WithEngineDo([](CTransferManager& engine) { engine.SendSleepingMails(); });
}

bool SVSCancelUpload(unsigned long id) {
  // In this and the following transfer controls, false can come from the engine itself or mean
  // that no engine was running.
  return WithEngine(false, [&](CTransferManager& engine) { return engine.CancelUpload(id); });
}
bool SVSPauseUpload(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.PauseUpload(id, false); });
}
bool SVSResumeUpload(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.ResumeUpload(id, false); });
}
// Uploads sleep and wake on the engine's own schedule.
bool SVSSleepUpload(unsigned long) { return false; }
// Returns false for any id without asking the engine, so callers must not take it as a statement
// about that upload.
bool SVSWakeUpload(unsigned long) { return false; }

bool SVSCancelDownload(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.CancelDownload(id); });
}
bool SVSPauseDownload(unsigned long id, int reason) {
  // The reason is handed to the engine as it came, without a range check here.
  return WithEngine(false, [&](CTransferManager& engine) { return engine.PauseDownload(id, reason, false); });
}
bool SVSResumeDownload(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.ResumeDownload(id, false); });
}
bool SVSSleepDownload(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.SleepDownload(id); });
}
bool SVSWakeDownload(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.WakeDownload(id); });
}
bool SVSRelocateDownload(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.RelocateDownload(id); });
}
bool SVSRetrieveDownloadFileList(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.RetrieveDownloadFileList(id); });
}
bool SVSReconnect(unsigned long id) {
  return WithEngine(false, [&](CTransferManager& engine) { return engine.Reconnect(id); });
}

void SVSRemovePendingMessage(const unsigned char* package16) {
  WithEngineDo([&](CTransferManager& engine) {
    // A null id is skipped, since IdOf would otherwise make it a default UID and the removal would
    // be asked for that id.
    if (package16 != nullptr) engine.RemovePendingMessage(IdOf(package16));
  });
}

void SVSNotifyUploadStatus(unsigned long id, int status) {
  // The status goes on as a plain int, unlike in SVSSetTransferStatus, which casts it to the enum
  // first.
  WithEngineDo([&](CTransferManager& engine) { engine.NotifyUploadStatus(id, status); });
}

void SVSNotifyDownloadStatus(unsigned long id, int status) {
  WithEngineDo([&](CTransferManager& engine) { engine.NotifyDownloadStatus(id, status); });
}

int SVSGetTransferFileProblem(unsigned long id, const unsigned char* fileGuid16) {
  // Tested before the engine is looked up, because a null id would otherwise be searched for as
  // the default UID. The result 0 is also what comes back without an engine.
  if (fileGuid16 == nullptr) return 0;
  return WithEngine(0, [&](CTransferManager& engine) { return engine.GetFileProblem(id, IdOf(fileGuid16)); });
}

bool SVSIsTransferFileDone(unsigned long id, const unsigned char* fileGuid16) {
  if (fileGuid16 == nullptr) return false;
  // False does not prove that the file is still pending: it is also the answer without a running
  // engine and after an exception. Only true is a definite statement from the engine.
  return WithEngine(false, [&](CTransferManager& engine) { return engine.IsFileDone(id, IdOf(fileGuid16)); });
}
