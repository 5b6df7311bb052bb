#pragma once

/* The exported C interface of libDrovana. Usable from C and C++; every
   function runs on the caller's thread. */

#include "sti/Export.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Sets the folder of the application's data (a NUL-terminated UTF-8 path). */
DROVANA_C_API void SMSetAppDataDir(const char* path);

/* Ends the library: destroys its process-wide objects in their teardown
   order. */
DROVANA_C_API void Finalize(void);

/* ---- Settings (SM) -----------------------------------------------------
 * Values the application pushes into the library, normally before SVSInit;
 * the library keeps them for the process and never stores them. A null
 * text counts as empty. */
DROVANA_C_API void SMInit(void);
DROVANA_C_API void SMSetMyGUID(const unsigned char* guid16);
DROVANA_C_API void SMSetMyName(const char* name);
DROVANA_C_API void SMSetMyEmail(const char* email);
DROVANA_C_API void SMSetDownloadLocation(const char* path);
/* The folder it replaces is kept as the previous temp folder. */
DROVANA_C_API void SMSetTempDirectory(const char* path);
DROVANA_C_API void SMSetAppDataDataDir(const char* path);
/* 0, 1 or 2: the upload bandwidth level. */
DROVANA_C_API void SMSetBandWidth(long level);
DROVANA_C_API void SMSetMaxDownloads(long count);
DROVANA_C_API void SMSetMaxUploads(long count);
DROVANA_C_API void SMSetLocalPort(long port);
/* Only the low 16 bits are kept. */
DROVANA_C_API void SMSetOSType(long type);

/* ---- Transfer links (TL) -----------------------------------------------
 * A handle designates one transfer link; TLCreate makes it, the caller owns
 * it and frees it with TLDelete. Ids cross as 16 raw bytes, texts as
 * NUL-terminated UTF-8. Text getters copy into the caller's buffer and
 * write at most SVS_TEXT_BUFFER_SIZE bytes: a longer text is cut (at a
 * character boundary, to at most SVS_TEXT_BUFFER_SIZE - 1 bytes) and
 * terminated. File indexes count from 0; an index outside the file list
 * reads as empty (zero id, empty text, size 0) and changes nothing. */
#define SVS_TEXT_BUFFER_SIZE 4096

typedef void* TLHANDLE;

DROVANA_C_API TLHANDLE TLCreate(void);
DROVANA_C_API void TLDelete(TLHANDLE link);

DROVANA_C_API void TLAddFile(TLHANDLE link, const unsigned char* fileGuid16, const char* fullPath,
                             const char* shortName, unsigned long long size);
DROVANA_C_API int TLGetFileCount(TLHANDLE link);
DROVANA_C_API unsigned long long TLGetTotalFileSize(TLHANDLE link);

DROVANA_C_API void TLGetPackageGuid(TLHANDLE link, unsigned char* out16);
DROVANA_C_API void TLSetPackageGuid(TLHANDLE link, const unsigned char* in16);
DROVANA_C_API void TLGetShareUID(TLHANDLE link, unsigned char* out16);
DROVANA_C_API void TLSetShareUID(TLHANDLE link, const unsigned char* in16);
DROVANA_C_API void TLGetFromUserUID(TLHANDLE link, unsigned char* out16);
DROVANA_C_API void TLSetFromUserUID(TLHANDLE link, const unsigned char* in16);
DROVANA_C_API void TLGetToUserUID(TLHANDLE link, unsigned char* out16);
DROVANA_C_API void TLSetToUserUID(TLHANDLE link, const unsigned char* in16);

DROVANA_C_API bool TLGetPublished(TLHANDLE link);
DROVANA_C_API void TLSetPublished(TLHANDLE link, bool published);
DROVANA_C_API bool TLGetRequested(TLHANDLE link);
DROVANA_C_API void TLSetRequested(TLHANDLE link, bool requested);
DROVANA_C_API int TLGetDeviceType(TLHANDLE link);
DROVANA_C_API void TLSetPeerDeviceType(TLHANDLE link, int type);

DROVANA_C_API void TLGetFromUserEmail(TLHANDLE link, char* out);
DROVANA_C_API void TLSetFromUserEmail(TLHANDLE link, const char* text);
DROVANA_C_API void TLGetFromUserName(TLHANDLE link, char* out);
DROVANA_C_API void TLSetFromUserName(TLHANDLE link, const char* text);
DROVANA_C_API void TLGetToUserEmail(TLHANDLE link, char* out);
DROVANA_C_API void TLSetToUserEmail(TLHANDLE link, const char* text);
DROVANA_C_API void TLGetToUserName(TLHANDLE link, char* out);
DROVANA_C_API void TLSetToUserName(TLHANDLE link, const char* text);
DROVANA_C_API void TLGetEmailSubject(TLHANDLE link, char* out);
DROVANA_C_API void TLSetEmailSubject(TLHANDLE link, const char* text);
DROVANA_C_API void TLGetEmailMessage(TLHANDLE link, char* out);
DROVANA_C_API void TLSetEmailMessage(TLHANDLE link, const char* text);
DROVANA_C_API void TLGetURL(TLHANDLE link, char* out);
DROVANA_C_API void TLSetURL(TLHANDLE link, const char* text);

DROVANA_C_API void TLGetFileGuid(TLHANDLE link, int index, unsigned char* out16);
DROVANA_C_API void TLSetFileGuid(TLHANDLE link, int index, const unsigned char* in16);
DROVANA_C_API void TLGetFilePath(TLHANDLE link, int index, char* out);
/* Replaces the path only; the short name stays. */
DROVANA_C_API void TLSetFilePath(TLHANDLE link, int index, const char* path);
DROVANA_C_API void TLGetFileShortName(TLHANDLE link, int index, char* out);
DROVANA_C_API void TLSetFileShortName(TLHANDLE link, int index, const char* name);
DROVANA_C_API unsigned long long TLGetFileSize(TLHANDLE link, int index);
/* Replaces the size and corrects the total. */
DROVANA_C_API void TLSetFileSize(TLHANDLE link, int index, unsigned long long size);

/* The link as a query string (without mail subject and message). */
DROVANA_C_API void TLToString(TLHANDLE link, char* out);
/* Reads a link query string (or a URL ending in one) into the link; false
 * at an id that is not one, or a file count above the library's bound. */
DROVANA_C_API bool TLFromString(TLHANDLE link, const char* text);

/* ---- Offline link strings (SL) -----------------------------------------
 * The short form of a share that the application puts into the link of a
 * user who is offline. */
DROVANA_C_API void SLMakeOfflineString(char* out, unsigned long long userId, const unsigned char* shareGuid16,
                                       const char* shareName, unsigned long long totalSize, int fileCount);
/* Writes all five outputs whatever the result (0, a zero id or an empty
 * name for what the text lacks). The name is copied like strncpy with 21
 * bytes: shareName must hold 21 bytes and is not terminated when full. */
DROVANA_C_API bool SLParseOfflineString(const char* text, unsigned long long* userId, unsigned char* shareGuid16,
                                        char* shareName, unsigned long long* totalSize, int* fileCount);

/* ---- Tools -------------------------------------------------------------- */
/* The text value-encoded as in link strings (%xx for all but 0-9 A-Z a-z
 * and ~ ! * ( ) '). */
DROVANA_C_API void ToolGetEncodedString(const char* text, char* out);
/* The standard Base64 text of a 16-byte id, value-encoded. */
DROVANA_C_API void ToolGetEncodedGUIDString(const unsigned char* uid16, char* out);

/* ---- Ant transport -----------------------------------------------------
 * The rest of the library reaches the peer-to-peer transport through these
 * functions; each runs on the caller's thread and talks to the transport's
 * own thread through its command queue. Addresses and ports in host byte
 * order. */

/* Statistics of one Ant socket; nothing fills it. */
typedef struct ant_socket_stats {
  unsigned long long reserved;
} ant_socket_stats_t;

/* Starts the transport: binds the UDP port wanted (another one when it is
   taken). 0 on success, 1 when no port could be bound. */
DROVANA_C_API int ant_init(unsigned short port, bool enableLocalConnections);
/* This node's Ant id, used by the handshakes that follow. Returns 0. */
DROVANA_C_API int ant_set_id(unsigned int id);
/* The UDP port the last successful ant_init bound (0 before). */
DROVANA_C_API int ant_get_local_port(void);
/* A new descriptor for an Ant connection; -1 on failure. */
DROVANA_C_API int ant_socket(void);
/* Starts the connection on fd and returns as soon as fd is joined to it,
   before the peer is reached: 0, or -1 when the transport did not answer. */
DROVANA_C_API int ant_async_connect(int fd, unsigned int hsIP, unsigned short hsPort,
                                    unsigned int peerID, unsigned long long token);
/* As ant_async_connect, then waits for fd to become usable: 0 or -1. */
DROVANA_C_API int ant_connect(int fd, unsigned int hsIP, unsigned short hsPort,
                              unsigned int peerID, unsigned long long token);
/* Sets the priority (0..3, the congestion strategy) of fd's connection:
   0, or -1 for a priority outside 0..3. */
DROVANA_C_API int ant_set_priority(int fd, int priority);
/* Returns 0 and leaves the structure untouched. */
DROVANA_C_API int ant_get_socket_stats(int fd, ant_socket_stats_t* stats);

/* ---- Engine (SVS) --------------------------------------------------------
 * Life cycle, callbacks, connection, transfers, users and messages. Ids
 * cross as 16 raw bytes, texts as NUL-terminated UTF-8; a transfer id is the
 * index's id of the package (uploads and downloads share the id space).
 * Order of use: the SM setters, SMInit, the callback registrations, SVSInit;
 * at the end null registrations, SVSDeinit and Finalize. */

/* Called on the transport-manager thread. */
typedef void (*DownloadFileCompletedCallback)(unsigned char* package16, unsigned char* file16);
typedef void (*UploadFileCompletedCallback)(unsigned char* package16, unsigned char* file16);
typedef void (*DownloadPackageCompletedCallback)(unsigned char* package16);
typedef void (*UploadPackageCompletedCallback)(unsigned char* package16);
/* Also on the caller's thread inside SVSInit and SVSRetrieveDownloadFileList. */
typedef void (*TransferFileInfoRecievedCallback)(const unsigned char* package16, const unsigned char* file16,
                                                 unsigned long long size, const char* name);
/* Called on the message-service thread. */
typedef void (*TransferLinkRecievedCallback)(const char* link);
typedef void (*TransferRequestRecievedCallback)(unsigned char* from16, const char* link);
typedef void (*TransferUserStatusRecievedCallback)(const char* link, bool online, bool queried);
typedef void (*UserInfoRequestRecievedCallback)(unsigned char* from16);
typedef void (*UserMessageRecievedCallback)(unsigned char* from16, const char* text);
typedef void (*UserStatusRecievedCallback)(unsigned char* user16, bool online);
/* Stored and never called. */
typedef void (*LogCallback)(const char* line);

/* Life cycle. SVSInit returns 0 when start-up failed. */
DROVANA_C_API bool SVSInit(void);
DROVANA_C_API void SVSDeinit(void);
DROVANA_C_API bool SVSLoad(void);

/* Callback registration: each replaces its slot; null clears it. */
DROVANA_C_API void SVSRegisterDownloadFileCompletedCallback(DownloadFileCompletedCallback callback);
DROVANA_C_API void SVSRegisterUploadFileCompletedCallback(UploadFileCompletedCallback callback);
DROVANA_C_API void SVSRegisterDownloadPackageCompletedCallback(DownloadPackageCompletedCallback callback);
DROVANA_C_API void SVSRegisterUploadPackageCompletedCallback(UploadPackageCompletedCallback callback);
DROVANA_C_API void SVSRegisterTransferFileInfoRecievedCallback(TransferFileInfoRecievedCallback callback);
DROVANA_C_API void SVSRegisterTransferLinkRecievedCallback(TransferLinkRecievedCallback callback);
DROVANA_C_API void SVSRegisterTransferRequestRecievedCallback(TransferRequestRecievedCallback callback);
DROVANA_C_API void SVSRegisterTransferUserStatusRecievedCallback(TransferUserStatusRecievedCallback callback);
DROVANA_C_API void SVSRegisterUserInfoRequestRecievedCallback(UserInfoRequestRecievedCallback callback);
DROVANA_C_API void SVSRegisterUserMessageRecievedCallback(UserMessageRecievedCallback callback);
DROVANA_C_API void SVSRegisterUserStatusRecievedCallback(UserStatusRecievedCallback callback);
DROVANA_C_API void SVSRegisterLog(LogCallback callback);

/* Connection. Login/Connect return a status code (0: the connect was
 * queued); Logout/Disconnect block about two seconds and return 0. The
 * state is 0 not connected, 1 connecting, 2 failed, 3 connected. */
DROVANA_C_API int SVSConnect(void);
DROVANA_C_API int SVSPerformLogin(void);
DROVANA_C_API int SVSDisconnect(void);
DROVANA_C_API int SVSPerformLogout(void);
DROVANA_C_API int SVSGetConnectionState(void);

/* Users and messages. */
DROVANA_C_API bool SVSCheckUserStatus(const unsigned char* user16);
DROVANA_C_API bool SVSWakeUpKeepAlive(void);
DROVANA_C_API bool SVSRequestUserInfo(const unsigned char* user16);
DROVANA_C_API bool SVSSendUserMessage(const unsigned char* user16, const char* text);
DROVANA_C_API bool SVSSendUserQueuedMessage(const unsigned char* user16, const char* text);

/* Starting transfers; the engine copies what it keeps of the link. */
DROVANA_C_API bool SVSInitiateUpload(TLHANDLE link);
DROVANA_C_API bool SVSInitiateUploadToUser(TLHANDLE link, const unsigned char* user16);
/* Whether the link's offer fits the service's messages. An upload started
   with a link that does not is added with status 15 (error) and nothing of
   it goes out: the application tells the user why. */
DROVANA_C_API bool SVSLinkOfferFits(TLHANDLE link);
DROVANA_C_API bool SVSInitiateDownload(TLHANDLE link);
DROVANA_C_API bool SVSSendTransferRequest(const unsigned char* user16, TLHANDLE link);
DROVANA_C_API bool SVSSendEmailFromLink(TLHANDLE link);
DROVANA_C_API bool SVSSendEmailFromLinkAndSleepIfNot(TLHANDLE link);
DROVANA_C_API void SVSSendSleepingMails(void);

/* Transfer ids (0: unknown), status (-1: no such transfer) and progress. */
DROVANA_C_API unsigned long SVSGetUploadTransferID(const unsigned char* package16);
DROVANA_C_API unsigned long SVSGetDownloadTransferID(const unsigned char* package16);
DROVANA_C_API int SVSGetTransferStatus(unsigned long id);
DROVANA_C_API void SVSSetTransferStatus(unsigned long id, int status);
DROVANA_C_API double SVSGetTransferSpeed(unsigned long id);
DROVANA_C_API unsigned long long SVSGetTransferedSize(unsigned long id);
DROVANA_C_API long SVSGetActiveUploads(void);
DROVANA_C_API long SVSGetActiveDownloads(void);
DROVANA_C_API void SVSActivateTransfers(void);
DROVANA_C_API void SVSResetTransfer(unsigned long id);

/* Controlling transfers. */
DROVANA_C_API bool SVSCancelUpload(unsigned long id);
DROVANA_C_API bool SVSPauseUpload(unsigned long id);
DROVANA_C_API bool SVSResumeUpload(unsigned long id);
DROVANA_C_API bool SVSSleepUpload(unsigned long id);
DROVANA_C_API bool SVSWakeUpload(unsigned long id);
DROVANA_C_API bool SVSCancelDownload(unsigned long id);
DROVANA_C_API bool SVSPauseDownload(unsigned long id, int reason);
DROVANA_C_API bool SVSResumeDownload(unsigned long id);
DROVANA_C_API bool SVSSleepDownload(unsigned long id);
DROVANA_C_API bool SVSWakeDownload(unsigned long id);
DROVANA_C_API bool SVSRelocateDownload(unsigned long id);
DROVANA_C_API bool SVSRetrieveDownloadFileList(unsigned long id);
DROVANA_C_API bool SVSReconnect(unsigned long id);
DROVANA_C_API void SVSRemovePendingMessage(const unsigned char* package16);
DROVANA_C_API void SVSNotifyUploadStatus(unsigned long id, int status);
DROVANA_C_API void SVSNotifyDownloadStatus(unsigned long id, int status);

/* Why the sender could not send a file (its 16-byte id) of transfer id, an
 * upload or a download: 0 none or not known; 1 the sender cannot read it as
 * offered (it follows once it can); 2 the sender's file changed after part
 * of it was sent (the version offered is gone: it follows only if that very
 * version is put back, so it must be sent again); 3 the sender's file is
 * missing (it follows once it is back); 4, told to the sender only, its file
 * changed to another size before any of it was sent (gone as 2 is).
 * A receiver knows it once the sender told it since the receiver started;
 * a sender of an older release tells it 1 where it means 2. */
DROVANA_C_API int SVSGetTransferFileProblem(unsigned long id, const unsigned char* fileGuid16);
/* Whether a file (its 16-byte id) of transfer id, an upload or a download,
 * is done: received whole, or sent whole and acknowledged. Known from the
 * transfer's stored progress, also for files done before a restart. */
DROVANA_C_API bool SVSIsTransferFileDone(unsigned long id, const unsigned char* fileGuid16);

/* Rate limits in bytes per second; no code reads them. */
#ifdef __cplusplus
extern "C" {
#endif
DROVANA_EXPORT extern const unsigned int TransferRateLimits[3];
#ifdef __cplusplus
}
#endif
