// The peer driver's commands for running transfers, users and messages:
//   pause-down ID [REASON] | resume-down ID | cancel-down ID | sleep-down ID
//   wake-down ID | relocate ID | file-list ID | reconnect ID
//   pause-up ID | resume-up ID | cancel-up ID | sleep-up ID | wake-up ID
//   notify-up ID STATUS | notify-down ID STATUS
//   check-user USERHEX | keepalive | user-info USERHEX
//   msg USERHEX TEXT...          plain user message (rest of the line)
//   qmsg USERHEX TEXT...         queued user message
//   qmsg-bytes USERHEX N         queued user message of N bytes
//   mail-offer USERHEX|- EMAIL|- FILE...   SVSInitiateUpload of a link with
//                                a receiver e-mail and id (none for "-")
//   sleeping-mails               SVSSendSleepingMails
//   request USERHEX LINK         SVSSendTransferRequest
//   remove-pending PKGHEX        SVSRemovePendingMessage
//   active                       active uploads and downloads
//   problem ID FILEHEX           SVSGetTransferFileProblem
// Each prints "OK <command> <result>" or "ERR <command> ...".

#include "controls.h"

#include <sys/stat.h>

#include <cstring>

#include "SVService.h"
#include "driverids.h"

namespace {

std::string Rest(std::istringstream& args) {
  std::string rest;
  std::getline(args, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

typedef bool (*IdControl)(unsigned long);

IdControl IdControlOf(const std::string& command) {
  static const struct {
    const char* name;
    IdControl control;
  } table[] = {
      {"resume-down", SVSResumeDownload}, {"cancel-down", SVSCancelDownload},   {"sleep-down", SVSSleepDownload},
      {"wake-down", SVSWakeDownload},     {"relocate", SVSRelocateDownload},    {"file-list", SVSRetrieveDownloadFileList},
      {"reconnect", SVSReconnect},        {"pause-up", SVSPauseUpload},         {"resume-up", SVSResumeUpload},
      {"cancel-up", SVSCancelUpload},     {"sleep-up", SVSSleepUpload},         {"wake-up", SVSWakeUpload},
  };
  for (const auto& entry : table)
    if (command == entry.name) return entry.control;
  return nullptr;
}

}  // namespace

bool RunControlCommand(const std::string& command, std::istringstream& args, const std::string& myGuidHex,
                       void (*say)(const std::string&)) {
  auto result = [&](bool ok) { say("OK " + command + " " + std::to_string(ok ? 1 : 0)); };
  if (IdControl control = IdControlOf(command)) {
    unsigned long id = 0;
    args >> id;
    result(control(id));
    return true;
  }
  if (command == "pause-down") {
    unsigned long id = 0;
    int reason = 0;
    args >> id >> reason;
    result(SVSPauseDownload(id, reason));
    return true;
  }
  if (command == "notify-up" || command == "notify-down") {
    unsigned long id = 0;
    int status = 0;
    args >> id >> status;
    if (command == "notify-up")
      SVSNotifyUploadStatus(id, status);
    else
      SVSNotifyDownloadStatus(id, status);
    result(true);
    return true;
  }
  if (command == "keepalive") {
    result(SVSWakeUpKeepAlive());
    return true;
  }
  if (command == "sleeping-mails") {
    SVSSendSleepingMails();
    result(true);
    return true;
  }
  if (command == "active") {
    say("OK active uploads=" + std::to_string(SVSGetActiveUploads()) +
        " downloads=" + std::to_string(SVSGetActiveDownloads()));
    return true;
  }
  if (command == "problem") {
    unsigned long id = 0;
    std::string text;
    unsigned char file[16];
    args >> id >> text;
    if (!driverids::unhex(text, file)) {
      say("ERR " + command + " bad id");
      return true;
    }
    say("OK problem id=" + std::to_string(id) + " " + std::to_string(SVSGetTransferFileProblem(id, file)));
    return true;
  }
  if (command == "remove-pending") {
    std::string text;
    unsigned char package[16];
    args >> text;
    if (!driverids::unhex(text, package)) {
      say("ERR " + command + " bad id");
      return true;
    }
    SVSRemovePendingMessage(package);
    result(true);
    return true;
  }
  if (command != "check-user" && command != "user-info" && command != "msg" && command != "qmsg" &&
      command != "qmsg-bytes" && command != "mail-offer" && command != "request")
    return false;

  std::string userText;
  unsigned char user[16] = {0};
  args >> userText;
  if (!(command == "mail-offer" && userText == "-") && !driverids::unhex(userText, user)) {
    say("ERR " + command + " bad user id");
    return true;
  }
  if (command == "check-user") {
    result(SVSCheckUserStatus(user));
  } else if (command == "user-info") {
    result(SVSRequestUserInfo(user));
  } else if (command == "msg") {
    result(SVSSendUserMessage(user, Rest(args).c_str()));
  } else if (command == "qmsg") {
    result(SVSSendUserQueuedMessage(user, Rest(args).c_str()));
  } else if (command == "qmsg-bytes") {
    std::size_t bytes = 0;
    args >> bytes;
    result(SVSSendUserQueuedMessage(user, std::string(bytes, 'q').c_str()));
  } else if (command == "request") {
    std::string text;
    args >> text;
    TLHANDLE link = TLCreate();
    if (!TLFromString(link, text.c_str()))
      say("ERR " + command + " not a link");
    else
      result(SVSSendTransferRequest(user, link));
    TLDelete(link);
  } else {  // mail-offer
    std::string email, path;
    unsigned char me[16], package[16];
    args >> email;
    driverids::unhex(myGuidHex, me);
    TLHANDLE link = TLCreate();
    driverids::randomId(package);
    TLSetPackageGuid(link, package);
    TLSetFromUserUID(link, me);
    TLSetToUserUID(link, user);
    TLSetToUserEmail(link, email == "-" ? "" : email.c_str());
    TLSetFromUserName(link, "Ann & Bob");
    while (args >> path) {
      struct stat info;
      if (::stat(path.c_str(), &info) != 0) continue;
      unsigned char file[16];
      driverids::randomId(file);
      const char* slash = std::strrchr(path.c_str(), '/');
      TLAddFile(link, file, path.c_str(), slash ? slash + 1 : path.c_str(),
                static_cast<unsigned long long>(info.st_size));
    }
    const bool ok = SVSInitiateUpload(link);
    say("OK " + command + " " + std::to_string(ok ? 1 : 0) + " id=" + std::to_string(SVSGetUploadTransferID(package)) +
        " package=" + driverids::hex(package));
    TLDelete(link);
  }
  return true;
}
