#pragma once

#include <string>

#include "sti/MemberList.h"
#include "sti/arrayx.h"

// The description of one file of a package: its id, its name (or, for the
// package document a transfer builds itself, the local path) and its size.
// Plain value.
struct CFileDetails {
  sti::arrayx<unsigned char, 16> FileID;
  std::string sFileName;
  unsigned long long fileSize = 0;
  // Its wire form in a file-details reply: the three fields in order.
  STI_SERIALIZABLE(CFileDetails, FileID, sFileName, fileSize)
};
