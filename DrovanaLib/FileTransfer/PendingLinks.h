#pragma once

#include <map>
#include <string>

#include "FileTransfer/FileLink.h"
#include "sti/arrayx.h"

// A transfer request that waits for its sender to come online: the link to
// send and the user it goes to. Plain value.
struct CDirectFileLinkInfo {
  CFileLink m_Link;
  sti::arrayx<unsigned char, 16> m_UserUID;
};

// Pending transfer requests, keyed by the standard Base64 text of the
// link's package GUID (one request per package).
typedef std::map<std::string, CDirectFileLinkInfo> TPendingDirectLinks;
// Links of uploads to a known user waiting for that user's state, keyed by
// the upload's transfer id.
typedef std::map<unsigned long, CFileLink> TPendingUploadLinks;
