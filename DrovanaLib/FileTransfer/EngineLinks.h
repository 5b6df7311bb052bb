#pragma once

// Everything the transfer engine asks of the message-service client and of
// the transport manager, in one place: the requests and messages it sends to
// the service, and the starts and cancels of data sessions. The engine's own
// forwarder reaches the real client and transport manager; a test rig puts a
// recorder in their place. Called on any of the engine's threads.

#include <string>

#include "TransportManager/TransportCallback.h"
#include "sti/arrayx.h"

class IEngineLinks {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;

  virtual ~IEngineLinks() = default;

  // A message-service client exists (the engine was started).
  virtual bool HasClient() const = 0;

  // Message service; each is false when nothing was sent.
  virtual bool UserIDRequest(const UID& user, const UID& package) = 0;
  virtual bool SendUserMessage(const std::string& text, const UID& to, const UID& from) = 0;
  virtual bool SendOnlineMessage(const UID& to, unsigned int context, const std::string& text) = 0;
  virtual bool SendOfflineMessage(const UID& to, const UID& from, unsigned int context, const std::string& text) = 0;
  virtual bool SendNotification(unsigned int context, unsigned int deviceType, const UID& to,
                                const std::string& xml) = 0;
  virtual bool SendFileInfo(const UID& to, const std::string& link, const UID& from) = 0;
  virtual bool SendContactRequest(const UID& to, const UID& from) = 0;

  // Transport manager: the data session of a package.
  virtual void StartDownload(const UID& peer, const UID& package, IDownloadCallback* download) = 0;
  virtual void CancelDownload(const UID& package, CCloseReason reason) = 0;
  virtual void CancelUpload(const UID& package, CCloseReason reason) = 0;
  virtual bool SetUploadPriority(const UID& package, int priority) = 0;
};
