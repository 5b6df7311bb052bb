#pragma once

#include <string>
#include <vector>

#include "sti/arrayx.h"

// One file of a transfer link. Plain value.
struct FILE_INFO {
  explicit FILE_INFO(bool generate = false);

  // The short name becomes the text after the last "/" of the path.
  void SetFullPath(const char* path);

  std::string m_ShortName;
  std::string m_FullPath;
  sti::arrayx<unsigned char, 16> m_FileGuid;
  unsigned long long m_Size;
};

// A transfer link: one package that one user offers to another, with its
// files, the notification mail and its flags, and its two text forms (the
// query-string FileLinkString and the short OfflineString). A value type
// without a lock: one thread uses a link at a time.
class CFileLink {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;

  // A link string may declare at most this many files ("tc", and the names
  // of "fn"); a peer's text must not make us allocate without bound.
  static constexpr unsigned long long kMaxFileCount = 65536;

  CFileLink();
  CFileLink(const char* path, unsigned long long size, bool sync);
  CFileLink(const CFileLink& other) = default;
  CFileLink& operator=(const CFileLink& other) = default;
  virtual ~CFileLink();

  void AddFileInfo(const UID& fileGuid, const char* fullPath, const char* shortName,
                   unsigned long long size);
  void AddFileInfo(const char* fullPath, const char* shortName);
  int GetFileCount() const;
  void SetFileSize(int index, unsigned long long size);
  void SetPeerDeviceType(int type);

  // The FileLinkString, without mail subject and message.
  std::string ToString() const;
  // ToString() plus the mail subject ("ps") and message ("pm") when set.
  std::string ToStringFull() const;
  // The URL, value-encoded.
  std::string ToStringHash() const;
  // Reads a FileLinkString (or a URL ending in one) into this link.
  bool FromString(const std::string& text);

  std::string MakeFileList(unsigned long long& total, const char* separator, int count) const;

  static std::string MakeOfflineString(unsigned long long userId, const UID& shareGuid,
                                       const std::string& shareName, unsigned long long totalSize,
                                       unsigned long fileCount);
  static bool ParseOfflineString(const std::string& text, unsigned long long& userId, UID& shareGuid,
                                 std::string& shareName, unsigned long long& totalSize,
                                 unsigned long& fileCount);

  UID m_PackageGuid;
  UID m_ShareUID;
  UID m_FromUserUID;
  std::string m_FromUserEmail;
  std::string m_FromUserName;
  UID m_ToUserUID;
  std::string m_ToUserEmail;
  std::string m_ToUserName;
  std::string m_EmailSubject;
  std::string m_EmailMessage;
  std::string m_URL;
  bool m_bPackage;
  bool m_bPublished;
  bool m_bRequested;
  bool m_bSync;
  int m_PeerDeviceType;
  unsigned long long m_TotalFileSize;
  std::vector<FILE_INFO> m_Files;

 private:
  // Applies one decoded pair; `count` is the file count declared so far.
  bool ApplyPair(const std::string& key, const std::string& value, size_t& count);
};
