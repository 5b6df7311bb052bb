/*
 * Builds transfer links and converts them to and from two text forms: a query string with
 * two-letter keys and a shorter offline string with one-letter keys. ToString writes the pairs;
 * FromString cuts such a text into pieces and passes each decoded pair to ApplyPair, which fills
 * the link's fields. During reading, the declared file count travels beside m_Files, which may be
 * shorter until FromString brings it to that count at the end. The offline functions are static
 * and work on no link object.
 */
#include "FileTransfer/FileLink.h"

#include <algorithm>
#include <cstdlib>

#include <boost/algorithm/string/replace.hpp>

#include "FileTransfer/FileTools.h"
#include "FileTransfer/StringTools.h"
#include "main/SettingsManager.h"
#include "sti/Base64.h"

using SVTools::StringTools;

namespace {

// The name list of a link string stops naming files once the text reaches
// this many bytes; later names of the first three are written as ".".
constexpr size_t kNameBudget = 1024;
constexpr int kNamedFiles = 3;
// An offline share name of this many bytes or more is cut and marked "*".
constexpr size_t kOfflineNameLimit = 21;

// Text that starts with no number gives 0, "12x" gives 12, and a number too large gives the
// largest unsigned long long, which the limit check on "tc" then refuses.
unsigned long long ReadUnsignedDecimal(const std::string& value) {
  return std::strtoull(value.c_str(), nullptr, 10);
}

bool ReadFlag(const std::string& value) { return std::strtoll(value.c_str(), nullptr, 10) == 1; }

void AppendPair(std::string& text, const char* key, const std::string& value) {
  text += key;
  text += '=';
  text += StringTools::URLEncode2(value);
  text += '&';
}

}  // namespace

FILE_INFO::FILE_INFO(bool generate) : m_Size(0) {
  if (generate) CSettingsManager::GenerateGUID(m_FileGuid);
}

// A null path counts as empty. A path without "/" leaves the short name empty, because
// GetShortFileName returns only what follows one.
void FILE_INFO::SetFullPath(const char* path) {
  m_FullPath = path != nullptr ? path : "";
  m_ShortName = SVTools::FileTools::GetShortFileName(m_FullPath);
}

CFileLink::CFileLink()
    : m_FromUserUID(CSettingsManager::Singleton::Instance()->GetMyGUID()),
      m_bPackage(false),
      m_bPublished(false),
      m_bRequested(false),
      m_bSync(false),
      m_PeerDeviceType(0),
      m_TotalFileSize(0) {
  CSettingsManager::GenerateGUID(m_PackageGuid);
}

CFileLink::CFileLink(const char* path, unsigned long long size, bool sync) : CFileLink() {
  m_bSync = sync;
  FILE_INFO file(true);
  file.SetFullPath(path);
  file.m_Size = size;
  m_Files.push_back(file);
  m_TotalFileSize = size;
}

CFileLink::~CFileLink() = default;

// Takes both names as given, without deriving the short one from the path. The size joins the
// total, and the second file turns the link into a package.
void CFileLink::AddFileInfo(const UID& fileGuid, const char* fullPath, const char* shortName,
                            unsigned long long size) {
  FILE_INFO file(false);
  file.m_FileGuid = fileGuid;
  file.m_FullPath = fullPath != nullptr ? fullPath : "";
  file.m_ShortName = shortName != nullptr ? shortName : "";
  file.m_Size = size;
  m_Files.push_back(file);
  m_TotalFileSize += size;
  if (m_Files.size() > 1) m_bPackage = true;
}

// Gives the file a new id and size 0, and leaves m_TotalFileSize and m_bPackage alone. A later
// SetFileSize brings its size into the total.
void CFileLink::AddFileInfo(const char* fullPath, const char* shortName) {
  FILE_INFO file(true);
  file.m_FullPath = fullPath != nullptr ? fullPath : "";
  file.m_ShortName = shortName != nullptr ? shortName : "";
  m_Files.push_back(file);
}

int CFileLink::GetFileCount() const { return static_cast<int>(m_Files.size()); }

void CFileLink::SetFileSize(int index, unsigned long long size) {
  // A negative index becomes a huge unsigned one (-1 turns into 4294967295), so the range check
  // drops it too.
  const size_t position = static_cast<unsigned>(index);
  if (position >= m_Files.size()) return;
  m_TotalFileSize = m_TotalFileSize - m_Files[position].m_Size + size;
  m_Files[position].m_Size = size;
}

void CFileLink::SetPeerDeviceType(int type) { m_PeerDeviceType = type; }

// Empty addresses, names and user ids are left out; total, package id, share id, flags and file
// count are written each time. The sync flag, the device type and the sizes of single files do not
// travel.
std::string CFileLink::ToString() const {
  std::string text;
  if (!m_FromUserEmail.empty()) AppendPair(text, "fe", m_FromUserEmail);
  if (!m_ToUserUID.IsEmpty()) AppendPair(text, "tg", StringTools::UID2String(m_ToUserUID, false));
  if (!m_FromUserUID.IsEmpty()) AppendPair(text, "fg", StringTools::UID2String(m_FromUserUID, false));
  if (!m_ToUserEmail.empty()) AppendPair(text, "te", m_ToUserEmail);
  if (!m_ToUserName.empty()) AppendPair(text, "tn", m_ToUserName);
  AppendPair(text, "ts", std::to_string(m_TotalFileSize));
  AppendPair(text, "pg", StringTools::UID2String(m_PackageGuid, false));
  AppendPair(text, "pp", StringTools::UID2String(m_ShareUID, false));
  if (!m_Files.empty()) AppendPair(text, "tt", StringTools::UID2String(m_Files.front().m_FileGuid, false));
  if (!m_FromUserName.empty()) AppendPair(text, "fp", m_FromUserName);
  AppendPair(text, "pl", m_bPublished ? "1" : "0");
  AppendPair(text, "fr", m_bRequested ? "1" : "0");
  text += "tc=" + StringTools::URLEncode2(std::to_string(m_Files.size())) + "&fn=";

  std::string names;
  // With 1000 bytes of text and a first name of 30 bytes, the first name still fits the check;
  // after the "|" the sum is 1031, so the second becomes ".". Files past the third are not named
  // at all, but "tc" has already counted them.
  for (size_t i = 0; i < kNamedFiles && i < m_Files.size(); ++i) {
    if (i > 0) names += '|';
    // The budget counts the encoded text so far and the names unencoded.
    if (text.size() + names.size() >= kNameBudget) {
      names += '.';
    } else {
      names += m_Files[i].m_ShortName;
    }
  }
  text += StringTools::URLEncode2(names);
  return text;
}

std::string CFileLink::ToStringFull() const {
  std::string text = ToString();
  if (!m_EmailSubject.empty()) text += "&ps=" + StringTools::URLEncode2(m_EmailSubject);
  if (!m_EmailMessage.empty()) text += "&pm=" + StringTools::URLEncode2(m_EmailMessage);
  return text;
}

std::string CFileLink::ToStringHash() const { return StringTools::URLEncode2(m_URL); }

// Returns false, which ends the reading, only for an id that will not parse or for too many files.
// Ids are parsed into a local first, so a bad one leaves the link's field as it was. Unknown keys
// are skipped and return true.
bool CFileLink::ApplyPair(const std::string& key, const std::string& value, size_t& count) {
  UID id;
  // Entries from m_Files.size() up to count are empty ones not built yet.
  auto front = [&]() -> FILE_INFO* {
    if (count == 0) return nullptr;
    if (m_Files.empty()) m_Files.resize(1, FILE_INFO(false));
    return &m_Files.front();
  };
  if (key == "fe") {
    m_FromUserEmail = StringTools::MakeValidText(value);
  } else if (key == "fp") {
    m_FromUserName = StringTools::MakeValidText(value);
  } else if (key == "fg") {
    if (!StringTools::String2UID(value, id)) return false;
    m_FromUserUID = id;
  } else if (key == "fr") {
    m_bRequested = ReadFlag(value);
  } else if (key == "fn") {
    // Counted before the names are split, so a long list costs nothing.
    if (static_cast<unsigned long long>(std::count(value.begin(), value.end(), '|')) >=
        kMaxFileCount)
      return false;
    const std::vector<std::string> names = StringTools::Split(value, "|");
    // Names can raise the count but not lower it: "tc=5" followed by three names still ends with
    // five entries, the last two without a name from this text.
    if (names.size() > count) count = names.size();
    if (names.size() > m_Files.size()) m_Files.resize(names.size(), FILE_INFO(false));
    for (size_t j = 0; j < names.size(); ++j) m_Files[j].m_ShortName = StringTools::MakeValidText(names[j]);
  } else if (key == "pg") {
    if (!StringTools::String2UID(value, id)) return false;
    m_PackageGuid = id;
    // A package id alone marks the link as a package, even when it holds one file.
    m_bPackage = true;
  } else if (key == "pp") {
    if (!StringTools::String2UID(value, id)) return false;
    m_ShareUID = id;
  } else if (key == "pl") {
    m_bPublished = ReadFlag(value);
  } else if (key == "ps") {
    m_EmailSubject = StringTools::MakeValidText(value);
  } else if (key == "pm") {
    m_EmailMessage = StringTools::MakeValidText(value);
  } else if (key == "tg") {
    if (!StringTools::String2UID(value, id)) return false;
    m_ToUserUID = id;
  } else if (key == "te") {
    m_ToUserEmail = StringTools::MakeValidText(value);
  } else if (key == "tn") {
    m_ToUserName = StringTools::MakeValidText(value);
  } else if (key == "ts") {
    m_TotalFileSize = ReadUnsignedDecimal(value);
    // The total also becomes the first file's size, which is exact for a link of one file; the
    // text has no sizes per file.
    if (FILE_INFO* file = front()) file->m_Size = m_TotalFileSize;
  } else if (key == "tt") {
    if (!StringTools::String2UID(value, id)) return false;
    if (FILE_INFO* file = front()) file->m_FileGuid = id;
  } else if (key == "tc") {
    const unsigned long long declared = ReadUnsignedDecimal(value);
    if (declared > kMaxFileCount) return false;
    count = static_cast<size_t>(declared);
    // Shrinking happens at once, while growth waits for FromString. "tc=0" empties the list, and a
    // "ts" after it sets only the total because front() gives null.
    if (m_Files.size() > count) m_Files.resize(count, FILE_INFO(false));
  }
  return true;
}

// Fields without a pair in the text keep what the link held before, and so does an existing first
// file entry. A bad pair stops the reading and gives false, with the earlier pairs already
// applied.
bool CFileLink::FromString(const std::string& text) {
  // The list reaches its declared length once, at the end, so repeated
  // "tc" pairs cost no more than the text that holds them.
  m_Files.resize(1, FILE_INFO(false));
  // Starting at one gives "ts" and "tt", which ToString writes before "tc", an entry to fill.
  size_t count = 1;
  bool applied = true;
  // One piece at a time: the text is never split into a list of its own.
  for (size_t start = 0; applied && start < text.size();) {
    size_t end = text.find_first_of("?&", start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    const size_t equals = piece.find('=');
    if (equals == std::string::npos || piece.find('=', equals + 1) != std::string::npos) continue;
    const std::string key = StringTools::Trim(piece.substr(0, equals));
    if (key.size() != 2) continue;
    // Decoding comes after the cutting, so an encoded "&" or "=" stays part of its value.
    applied = ApplyPair(key, StringTools::URLDecode(StringTools::Trim(piece.substr(equals + 1))), count);
  }
  m_Files.resize(count, FILE_INFO(false));
  return applied;
}

// A negative count takes in every file. The total covers only the files listed, and a null
// separator runs the names together.
std::string CFileLink::MakeFileList(unsigned long long& total, const char* separator, int count) const {
  size_t limit = m_Files.size();
  if (count >= 0 && static_cast<size_t>(count) < limit) limit = static_cast<size_t>(count);
  std::string list;
  total = 0;
  for (size_t i = 0; i < limit; ++i) {
    if (i > 0 && separator != nullptr) list += separator;
    list += m_Files[i].m_ShortName;
    total += m_Files[i].m_Size;
  }
  return list;
}

std::string CFileLink::MakeOfflineString(unsigned long long userId, const UID& shareGuid,
                                         const std::string& shareName, unsigned long long totalSize,
                                         unsigned long fileCount) {
  std::string user;
  std::string count;
  std::string size;
  sti::CBase64::encodeValue(userId, user, true);
  sti::CBase64::encodeValue(fileCount, count, true);
  sti::CBase64::encodeValue(totalSize, size, true);
  std::string guid = StringTools::UID2String(shareGuid, true);
  // The 16 bytes make 24 Base64 characters, two of them fill; 22 go into the text, and
  // ParseOfflineString puts the "==" back.
  guid.erase(guid.size() - 2);  // the "==" fill

  std::string name = shareName;
  // The order matters: "a, b c" becomes "a,b_c", while replacing the spaces first would give
  // "a,_b_c".
  boost::algorithm::replace_all(name, ", ", ",");
  boost::algorithm::replace_all(name, " ", "_");
  // The characters that delimit the fields: a name must not make its own.
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '&' || c == '?' || c == '='; },
                  '_');
  if (name.size() >= kOfflineNameLimit) name = name.substr(0, kOfflineNameLimit - 1) + "*";

  return "u=" + user + "&g=" + guid + "&c=" + count + "&s=" + size + "&n=" + name;
}

// Takes the fields in any order, ignores unknown keys and lets a repeated key overwrite the
// earlier value. Outputs are written as their pieces are met, so some may have changed even when
// the result is false.
bool CFileLink::ParseOfflineString(const std::string& text, unsigned long long& userId, UID& shareGuid,
                                   std::string& shareName, unsigned long long& totalSize,
                                   unsigned long& fileCount) {
  bool haveUser = false, haveGuid = false, haveCount = false, haveSize = false, haveName = false;
  for (const std::string& piece : StringTools::Split(text, "?&")) {
    const std::vector<std::string> parts = StringTools::Split(piece, "=");
    if (parts.size() != 2 || parts[0].size() != 1) continue;
    const char key = parts[0][0];
    const std::string& value = parts[1];
    unsigned long long number = 0;
    switch (key) {
      case 'u':
        sti::CBase64::decodeValue(value, number);
        userId = number;
        haveUser = true;
        break;
      case 's':
        sti::CBase64::decodeValue(value, number);
        totalSize = number;
        haveSize = true;
        break;
      case 'c':
        sti::CBase64::decodeValue(value, number);
        fileCount = static_cast<unsigned long>(number);
        haveCount = true;
        break;
      case 'g':
        // A value that is no id leaves the all-zero id; the key still counts.
        if (!StringTools::String2UID(value + "==", shareGuid)) shareGuid.Reset();
        haveGuid = true;
        break;
      case 'n':
        shareName = value;
        haveName = true;
        break;
      default:
        break;
    }
  }
  return haveUser && haveGuid && haveCount && haveSize && haveName;
}
