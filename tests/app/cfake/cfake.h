#pragma once

// Control of the recording fake of libDrovana's C interface. Every SM and SVS
// call is recorded as one text line "Name(arg, ...)": ids as 32 lower-case hex
// digits of their 16 bytes, texts in double quotes, links as "link", callback
// registrations as "set" or "null". Results are scripted per function name
// and per transfer id; callbacks are fired from a std::thread of the fake.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SVService.h"

namespace cfake {

struct Id16 {
  unsigned char bytes[16];
};

// Recording.
std::vector<std::string> Calls();
// The recorded calls whose name starts with the prefix.
std::vector<std::string> CallsOf(const std::string& prefix);
void ClearCalls();
// Forgets calls, scripts and queued file information; registrations stay.
void Reset();
std::string Hex(const unsigned char* bytes16);

// Scripting. A function's result (booleans as 0/1) when nothing more
// specific is scripted; defaults are "success" (1) and 0 for numbers.
void SetResult(const std::string& function, long long value);
void SetTransferStatus(unsigned long id, int status);
void SetTransferedSize(unsigned long id, unsigned long long size);
void SetUploadId(const unsigned char* package16, unsigned long id);
void SetDownloadId(const unsigned char* package16, unsigned long id);
// What SVSGetTransferFileProblem answers for that file of the transfer (0
// unless set).
void SetTransferFileProblem(unsigned long id, const unsigned char* file16, int problem);
// Makes SVSIsTransferFileDone answer true for that file of the transfer.
void SetTransferFileDone(unsigned long id, const unsigned char* file16);

// The registered callbacks (null when cleared).
struct Callbacks {
  UploadPackageCompletedCallback uploadPackageCompleted = nullptr;
  UploadFileCompletedCallback uploadFileCompleted = nullptr;
  DownloadPackageCompletedCallback downloadPackageCompleted = nullptr;
  DownloadFileCompletedCallback downloadFileCompleted = nullptr;
  TransferFileInfoRecievedCallback transferFileInfo = nullptr;
  TransferLinkRecievedCallback transferLink = nullptr;
  TransferRequestRecievedCallback transferRequest = nullptr;
  TransferUserStatusRecievedCallback transferUserStatus = nullptr;
  UserInfoRequestRecievedCallback userInfoRequest = nullptr;
  UserMessageRecievedCallback userMessage = nullptr;
  UserStatusRecievedCallback userStatus = nullptr;
};
Callbacks Registered();

// File information that SVSInit reports on the caller's thread, as the
// library does for the downloads it reloads.
void QueueInitFileInfo(const unsigned char* package16, const unsigned char* file16, unsigned long long size,
                       const std::string& name);

// Runs the body on a new std::thread and waits for it; texts handed to
// callbacks should pass through Cut first, as the library's buffers do.
void FireFromThread(const std::function<void(const Callbacks&)>& body);
// The text as the library hands it out: at most 4095 bytes.
std::string Cut(const std::string& text);

}  // namespace cfake
