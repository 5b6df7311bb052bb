/*
 * Turns transfer data into XML text and back: a package's file list, the request to mail a link,
 * the service's error answer and the links still waiting. The writers join strings made by
 * CreateXMLElement, so no tree is built on the way out. Readers that take a text or a path go
 * through ParseDocument, which checks size, encoding and nesting before TinyXML parses. They then
 * walk the tree with Child and GetText, which accept a null element, so a missing parent shows up
 * as a missing child. LoadPendingMessages and LoadFileLink look up the element names that
 * CreatePendingMessagesXml and SaveFileLink write, so a name has to change on both sides together.
 */
#include "xmlhelper/XMLHelper.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <boost/algorithm/string/replace.hpp>
#include <tinyxml.h>

#include "FileTransfer/AtomicFile.h"
#include "FileTransfer/FileTools.h"
#include "main/SettingsManager.h"
#include "sti/Logger.h"

using boost::algorithm::replace_all_copy;
using SVTools::StringTools;

namespace {

// TinyXML folds runs of blanks in text by default, which would change names
// and messages on their way through our files. The switch is process-wide,
// so it is set once, before the first parse.
void PrepareTinyXml() {
  // A second thread arriving during the first call waits here until the switch is set, so no parse
  // through ParseDocument starts with folding still on.
  static std::once_flag once;
  std::call_once(once, [] { TiXmlBase::SetCondenseWhiteSpace(false); });
}

// Finds the first direct child of that name. A null parent gives null, so lookups can be nested
// and one test at the end covers every level.
const TiXmlElement* Child(const TiXmlElement* parent, const char* name) {
  return parent == nullptr ? nullptr : parent->FirstChildElement(name);
}

// Tells an element with no text node from one that has text, which GetText cannot do because both
// may yield an empty string. The element must not be null.
bool HasText(const TiXmlElement* element) {
  for (const TiXmlNode* node = element->FirstChild(); node != nullptr; node = node->NextSibling()) {
    if (node->ToText() != nullptr) return true;
  }
  return false;
}

// Flags were written as "1"/"0"; any non-zero decimal counts as set.
bool ReadFlag(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10) != 0; }

// Limits checked before TinyXML sees a document: it reads past a cut-off
// UTF-8 sequence at the end, and its parser recurses once per level. Our
// documents are a few levels deep and far smaller.
constexpr std::size_t kMaxDocumentSize = 64u << 20;
// The comparison is "greater than": a nesting of 256 is accepted and 257 is refused.
constexpr int kMaxDocumentDepth = 256;

// Position behind `terminator` at or after `from`, or the end of the text.
std::size_t After(const std::string& text, std::size_t from, const char* terminator) {
  // Returning the text's end for a missing terminator makes the caller's next search find nothing,
  // so its loop ends on cut-off markup.
  const std::size_t at = text.find(terminator, from);
  return at == std::string::npos ? text.size() : at + std::strlen(terminator);
}

// The deepest element nesting of the text, counted from its tags (comments,
// CDATA sections and declarations skipped); stops counting past `limit`.
int NestingDepth(const std::string& text, int limit) {
  // The current level rises and falls while the maximum only grows. For an element a holding an
  // empty-tag b and a c with its own end tag, a gives 1, b changes nothing, c gives 2, and the
  // result is 2.
  int depth = 0;
  int deepest = 0;
  // Each branch moves i forward past the markup it recognised. The scan stops as soon as the limit
  // is passed, so the result is at most limit + 1.
  for (std::size_t i = text.find('<'); i != std::string::npos && deepest <= limit;
       i = text.find('<', i)) {
    // Comments and CDATA sections have to be tested before the general "!" case below: they may
    // contain ">" and tag-like text, which would otherwise be counted as elements.
    if (text.compare(i, 4, "<!--") == 0) {
      i = After(text, i, "-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = After(text, i, "]]>");
    } else if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '!')) {
      i = After(text, i, ">");
    } else if (i + 1 < text.size() && text[i + 1] == '/') {
      // A stray end tag must not push the level below zero, or the start tags after it would be
      // counted too low.
      if (depth > 0) --depth;
      i = After(text, i, ">");
    } else {
      // For a tag that is never closed, end is the text's length. The last character is therefore
      // compared with ">" as well, and the length test keeps end - 2 inside this tag.
      const std::size_t end = After(text, i, ">");
      const bool empty = end - i >= 2 && text[end - 2] == '/' && text[end - 1] == '>';
      // The increment runs only for a tag that is not empty, because the left side of the
      // condition is evaluated first.
      if (!empty && ++depth > deepest) deepest = depth;
      i = end;
    }
  }
  return deepest;
}

// True only when the text passed the checks and TinyXML reported no error. An empty text is an
// error to TinyXML, so it gives false too.
bool ParseDocument(const std::string& text, TiXmlDocument& document) {
  PrepareTinyXml();
  // The cheap size test comes first, so an oversized text is never scanned for encoding or
  // nesting.
  if (text.size() > kMaxDocumentSize || !StringTools::IsValidUtf8(text) ||
      NestingDepth(text, kMaxDocumentDepth) > kMaxDocumentDepth) {
    // Setting an error by hand makes Error() true and gives callers an ErrorDesc() to log. The
    // code is only a carrier; the log line below names the actual grounds.
    document.SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr,
                      TIXML_ENCODING_UTF8);
    LOG_ERROR << "XML document refused: too large, too deep or not UTF-8";
    return false;
  }
  // Naming the encoding keeps TinyXML from choosing one by the document's declaration.
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  return !document.Error();
}

// Reads the file as TinyXML's own loader would (line ends made LF), then
// parses it under the same checks as any other document.
bool LoadDocument(const std::string& path, TiXmlDocument& document) {
  // Binary mode keeps the runtime from translating line ends, so the bytes read match the size
  // that the file system reports.
  std::ifstream file(path, std::ios::binary);
  std::error_code error;
  // The overload with an error code reports a missing file through that code instead of throwing,
  // and the size is known before any buffer is allocated.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!file || error || size > kMaxDocumentSize) {
    document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UTF8);
    return false;
  }
  std::string raw(static_cast<std::size_t>(size), '\0');
  file.read(&raw[0], static_cast<std::streamsize>(raw.size()));
  // If the file shrank after its size was taken, the rest of the buffer would still be NUL
  // characters; cutting to the count actually read removes them.
  raw.resize(static_cast<std::size_t>(file.gcount()));
  std::string text;
  text.reserve(raw.size());
  // Both CR LF and a lone CR become one LF: "a", CR, LF, "b", CR, "c" turns into three lines. The
  // result never grows, so the reserved space is enough.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text += raw[i];
    } else {
      text += '\n';
      // The LF of a CR LF pair is skipped because its line end has already been added.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
  }
  return ParseDocument(text, document);
}

}  // namespace

const char* const CXmlHelper::kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Each ampersand is escaped, even where the value already looks like an entity, so the reader gets
// back exactly what was passed in. A ">" is escaped only behind "]]": "a>b" stays as it is.
std::string CXmlHelper::EscapeText(const std::string& value) {
  if (value.find_first_of("&<>") == std::string::npos) return value;
  std::string result;
  result.reserve(value.size() + 16);
  for (std::string::size_type i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '&') {
      result += "&amp;";
    } else if (c == '<') {
      // The test for i >= 2 comes first because the two characters before this one are read next.
      result += "&lt;";
    } else if (c == '>' && i >= 2 && value[i - 1] == ']' && value[i - 2] == ']') {
      result += "&gt;";  // "]]>" may not stand in text
    } else {
      result += c;
    }
  }
  return result;
}

// For "a]]>b" the first section ends up holding "a]]" and the second ">b". GetText joins such
// neighbouring sections back into one value.
std::string CXmlHelper::EscapeCData(const std::string& value) {
  // "]]>" would end the section: close it after "]]" and open a new one for
  // ">"; readers join the parts again.
  return replace_all_copy(value, "]]>", "]]]]><![CDATA[>");
}

// The name is written as it stands, without any escaping, so it has to be a valid element name.
// The value is made valid before it is escaped, for both forms.
std::string CXmlHelper::CreateXMLElement(const std::string& name, const std::string& value,
                                         bool cdata) {
  // Only text the readers accept goes in: a NUL would end the document,
  // bytes that are not UTF-8 would make the reader refuse it whole.
  const std::string text = StringTools::MakeValidText(value);
  if (cdata) {
    return "<" + name + "><![CDATA[" + EscapeCData(text) + "]]></" + name + ">";
  }
  return "<" + name + ">" + EscapeText(text) + "</" + name + ">";
}

// The caller's value is written only on success; after a false result it still holds what it held
// before. Leading zeros are accepted, blanks are not.
bool CXmlHelper::ParseDecimal(const std::string& text, unsigned long long& value) {
  if (text.empty()) return false;
  unsigned long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. With a 64-bit maximum of 18446744073709551615 and
    // result at 1844674407370955161, a next digit 5 gives the limit 1844674407370955161 and
    // passes, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (result > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

std::string CXmlHelper::GetText(const TiXmlElement* element) {
  std::string text;
  if (element == nullptr) return text;
  // Only direct children count: text inside nested elements is left out, and a comment between two
  // pieces of text does not separate them in the result.
  for (const TiXmlNode* node = element->FirstChild(); node != nullptr; node = node->NextSibling()) {
    if (const TiXmlText* part = node->ToText()) text += part->ValueStr();
  }
  return text;
}

// ---------------------------------------------------------------------------
// Package document

std::string CXmlHelper::CreatePackageXml(const CFileLink& link) {
  // No RootDir element is written, so when ParseXML reads this document with useFullPath it takes
  // the names from Path.
  std::string xml = kDeclaration;
  xml += "<FilesPackage>";
  xml += CreateXMLElement("UID", StringTools::UID2String(link.m_PackageGuid, false), true);
  xml += "<FL>";
  for (const FILE_INFO& file : link.m_Files) {
    xml += "<File>";
    xml += CreateXMLElement("Name", file.m_ShortName, true);
    xml += CreateXMLElement("Path", file.m_FullPath, true);
    xml += CreateXMLElement("Size", std::to_string(file.m_Size), false);
    xml += CreateXMLElement("FileUID", StringTools::UID2String(file.m_FileGuid, false), true);
    xml += "</File>";
  }
  xml += "</FL></FilesPackage>";
  return xml;
}

bool CXmlHelper::CreateXMLFileFromFileLink(const CFileLink& link, const std::string& folder) {
  // The file name and the UID inside the document come from the same package id, so the two agree.
  const std::string path = SVTools::FileTools::GetXmlFileName(link.m_PackageGuid, folder);
  if (CAtomicFile::Replace(path, CreatePackageXml(link)) != eSuccess) {
    LOG_ERROR << "cannot write package document " << path;
    return false;
  }
  return true;
}

bool CXmlHelper::ParseXMLFile(const std::string& path, std::vector<CFileDetails>& files,
                              UID& package, bool useFullPath) {
  // The tree lives only for this call. ParseXML copies the texts it needs, so nothing in the
  // results points into it. If loading fails, files and package are left untouched.
  TiXmlDocument document;
  if (!LoadDocument(path, document)) {
    LOG_ERROR << "cannot load package document " << path << ": " << document.ErrorDesc();
    return false;
  }
  return ParseXML(document, files, package, useFullPath);
}

bool CXmlHelper::ParseXMLPackage(const std::string& text, std::vector<CFileDetails>& files,
                                 UID& package, bool useFullPath) {
  TiXmlDocument document;
  if (!ParseDocument(text, document)) {
    LOG_ERROR << "cannot parse package document: " << document.ErrorDesc();
    return false;
  }
  return ParseXML(document, files, package, useFullPath);
}

bool CXmlHelper::ParseXML(const TiXmlDocument& document, std::vector<CFileDetails>& files,
                          UID& package, bool useFullPath) {
  const TiXmlElement* root = document.FirstChildElement("FilesPackage");
  const TiXmlElement* uid = Child(root, "UID");
  const TiXmlElement* list = Child(root, "FL");
  // A document with another root element ends here too, since Child returns null for a null root.
  if (uid == nullptr || list == nullptr) {
    LOG_ERROR << "package document without UID or FL";
    return false;
  }
  std::string rootFolder;
  bool hasRootFolder = false;
  if (useFullPath) {
    // RootDir is looked at only when full paths are wanted. The separator is added only if needed:
    // "/data" and "/data/" both become "/data/". The empty test must come first because back()
    // needs at least one character.
    if (const TiXmlElement* rootDir = Child(root, "RootDir")) {
      hasRootFolder = true;
      rootFolder = GetText(rootDir);
      if (rootFolder.empty() || rootFolder.back() != '/') rootFolder += '/';
    }
  }
  // Collect first, so a rejected document leaves the caller's list as it was.
  std::vector<CFileDetails> parsed;
  for (const TiXmlElement* file = list->FirstChildElement("File"); file != nullptr;
       file = file->NextSiblingElement("File")) {
    const TiXmlElement* name = Child(file, "Name");
    const TiXmlElement* path = Child(file, "Path");
    const TiXmlElement* size = Child(file, "Size");
    const TiXmlElement* fileUid = Child(file, "FileUID");
    CFileDetails details;
    // The null tests stand before the parse, which writes straight into the record; on failure
    // that record is discarded with the rest.
    if (size == nullptr || fileUid == nullptr || !ParseDecimal(GetText(size), details.fileSize)) {
      LOG_ERROR << "package document: file without a valid Size or FileUID";
      return false;
    }
    // Three cases: without useFullPath the Name is taken alone; with it and a RootDir, the folder
    // followed by Name; with it and no RootDir, the Path. Only the element that is really used has
    // to be present.
    const TiXmlElement* nameSource = (useFullPath && !hasRootFolder) ? path : name;
    if (nameSource == nullptr) {
      LOG_ERROR << "package document: file without Name or Path";
      return false;
    }
    // Name cannot be null in the first branch: with a RootDir, nameSource is name, and that was
    // tested above.
    details.sFileName = (useFullPath && hasRootFolder) ? rootFolder + GetText(name)
                                                       : GetText(nameSource);
    StringTools::String2UID(GetText(fileUid), details.FileID);
    parsed.push_back(details);
  }
  // The package id is written only after every file was accepted, so a rejected document changes
  // neither output. New records go behind those already in the list.
  StringTools::String2UID(GetText(uid), package);
  files.insert(files.end(), parsed.begin(), parsed.end());
  return true;
}

// ---------------------------------------------------------------------------
// Mail document

std::string CXmlHelper::CreateFLEmailXml(const CFileLink& link, std::size_t listed) {
  std::string xml = kDeclaration;
  xml += "<FLEmail>";
  xml += CreateXMLElement("FromName", link.m_FromUserName, true);
  xml += CreateXMLElement("FromEmail", link.m_FromUserEmail, false);
  xml += CreateXMLElement("ToName", link.m_ToUserName, true);
  xml += CreateXMLElement("ToEmail", link.m_ToUserEmail, false);
  xml += CreateXMLElement("Subject", link.m_EmailSubject, true);
  xml += CreateXMLElement("Message", link.m_EmailMessage, true);
  xml += CreateXMLElement("FL", link.ToStringHash(), true);
  xml += CreateXMLElement("PackageUID", StringTools::UID2String(link.m_PackageGuid, false), true);
  // Offline appears only when the receiver has a user id; otherwise the element is left out
  // instead of being written as false.
  if (!link.m_ToUserUID.IsEmpty()) xml += CreateXMLElement("Offline", "true", true);
  xml += CreateXMLElement("TotalFiles", std::to_string(link.m_Files.size()), true);
  xml += "<FilesList>";
  // The smallest of the three bounds wins: with 10 files and listed at 5, three File elements are
  // written while TotalFiles says 10. A listed of 0 gives an empty FilesList.
  for (std::size_t i = 0;
       i < link.m_Files.size() && i < listed && i < static_cast<std::size_t>(kMaxListedFiles); ++i) {
    const FILE_INFO& file = link.m_Files[i];
    xml += "<File>";
    // The ampersand is replaced before CreateXMLElement runs, so no entity for it appears in the
    // text: "R&D.txt" is sent as "R%26D.txt". A "<" is still escaped the usual way.
    xml += CreateXMLElement("Name", replace_all_copy(file.m_ShortName, "&", "%26"), false);
    xml += CreateXMLElement("Path", replace_all_copy(file.m_FullPath, "&", "%26"), false);
    xml += CreateXMLElement("Size", std::to_string(file.m_Size), false);
    xml += "</File>";
  }
  xml += "</FilesList>";
  // This is the size stored for the whole link, not the sum of the files listed above.
  xml += CreateXMLElement("Size", std::to_string(link.m_TotalFileSize), false);
  xml += "</FLEmail>";
  return xml;
}

// ---------------------------------------------------------------------------
// Service error document

bool CXmlHelper::ParseErrorXml(const std::string& text, UID& package, bool& isMailError) {
  TiXmlDocument document;
  if (!ParseDocument(text, document)) return false;
  std::string id;
  // EmailError is looked for first; only a document without it is read as a general Error, whose
  // id element has a different name.
  if (const TiXmlElement* mailError = document.FirstChildElement("EmailError")) {
    const TiXmlElement* uid = Child(mailError, "PackageUID");
    if (uid == nullptr) return false;
    // Set as soon as the id element is found, before the id is decoded, so it can change even when
    // the result is false.
    isMailError = true;
    id = GetText(uid);
  } else {
    const TiXmlElement* uid = Child(document.FirstChildElement("Error"), "UID");
    if (uid == nullptr) return false;
    isMailError = false;
    id = GetText(uid);
  }
  return StringTools::String2UID(id, package);
}

// ---------------------------------------------------------------------------
// "PendingMessages.xml"

std::string CXmlHelper::PendingMessagesFileName() {
  return CSettingsManager::Singleton::Instance()->m_AppDataDataDir.Get() + "/PendingMessages.xml";
}

std::string CXmlHelper::CreatePendingMessagesXml(const TPendingDirectLinks& directLinks,
                                                 const TPendingUploadLinks& uploadLinks) {
  std::ostringstream xml;
  xml << kDeclaration << "<pending><pendinglinks>";
  // The map key is not written; LoadPendingMessages builds it again from the package id inside the
  // link.
  for (const auto& entry : directLinks) {  // std::map: ascending byte-wise key order
    xml << "<filelink>"
        << CreateXMLElement("userGUID", StringTools::UID2String(entry.second.m_UserUID, false),
                            false);
    SaveFileLink(entry.second.m_Link, xml);
    xml << "</filelink>";
  }
  for (const auto& entry : uploadLinks) {
    // Here the key has to be stored, because the link's own fields do not contain it.
    xml << "<uploadfilelink>" << CreateXMLElement("pID", std::to_string(entry.first), false);
    SaveFileLink(entry.second, xml);
    xml << "</uploadfilelink>";
  }
  xml << "</pendinglinks></pending>";
  return xml.str();
}

bool CXmlHelper::SavePendingMessages(const TPendingDirectLinks& directLinks,
                                     const TPendingUploadLinks& uploadLinks) {
  const std::string path = PendingMessagesFileName();
  // With nothing pending the file has to go, or the next load would bring back entries that have
  // already been settled.
  if (directLinks.empty() && uploadLinks.empty()) {
    CAtomicFile::Remove(path);
    return false;
  }
  if (CAtomicFile::Replace(path, CreatePendingMessagesXml(directLinks, uploadLinks)) != eSuccess) {
    LOG_ERROR << "cannot write " << path << "; the previous file stays";
    return false;
  }
  return true;
}

// Fills the link field by field until something is missing, so after a non-zero result it is only
// partly filled and should be dropped. Files are appended, so the caller passes a fresh link.
int CXmlHelper::LoadFileLink(CFileLink& link, const TiXmlElement* element) {
  struct TextField {
    const char* name;
    int code;
    // A pointer to a member lets one loop fill different fields; the ids need a table of their own
    // because their type differs.
    std::string CFileLink::*member;
  };
  struct IdField {
    const char* name;
    int code;
    UID CFileLink::*member;
  };
  // In the order the fields are looked up; the first missing one decides.
  const TextField leadingTexts[] = {{"from_user_email", 5, &CFileLink::m_FromUserEmail},
                                    {"from_user_name", 6, &CFileLink::m_FromUserName}};
  const IdField ids[] = {{"from_user_uid", 7, &CFileLink::m_FromUserUID},
                         {"to_user_uid", 8, &CFileLink::m_ToUserUID},
                         {"package_uid", 9, &CFileLink::m_PackageGuid}};
  const TextField texts[] = {{"to_email", 10, &CFileLink::m_ToUserEmail},
                             {"to_name", 11, &CFileLink::m_ToUserName},
                             {"subject", 12, &CFileLink::m_EmailSubject},
                             {"message", 13, &CFileLink::m_EmailMessage}};

  // The three loops run in the order of their codes, 5 to 13. Reordering them would change which
  // code is reported when several elements are missing.
  for (const TextField& field : leadingTexts) {
    const TiXmlElement* child = Child(element, field.name);
    if (child == nullptr) return field.code;
    // Member access binds tighter than the pointer-to-member operator, so this reads
    // link.*(field.member).
    link.*field.member = GetText(child);
  }
  for (const IdField& field : ids) {
    const TiXmlElement* child = Child(element, field.name);
    if (child == nullptr) return field.code;
    StringTools::String2UID(GetText(child), link.*field.member);
  }
  for (const TextField& field : texts) {
    const TiXmlElement* child = Child(element, field.name);
    if (child == nullptr) return field.code;
    link.*field.member = GetText(child);
  }

  const TiXmlElement* total = Child(element, "totalfilesize");
  if (total == nullptr) return 14;
  // 14 means the element is absent, 15 that it is empty or not a plain decimal number.
  if (!HasText(total) || !ParseDecimal(GetText(total), link.m_TotalFileSize)) return 15;

  // A flag: `missing` when its element is absent, missing + 1 when empty.
  auto readFlag = [&](const char* name, int missing, bool& flag) {
    // With 16 passed for bPackage, an absent element gives 16 and an empty one 17. The flag is
    // assigned only when there is text to read.
    const TiXmlElement* child = Child(element, name);
    if (child == nullptr) return missing;
    if (!HasText(child)) return missing + 1;
    flag = ReadFlag(GetText(child));
    return 0;
  };
  if (const int code = readFlag("bPackage", 16, link.m_bPackage)) return code;

  const TiXmlElement* hash = Child(element, "hashIdValue");
  // Only the element itself is required; an empty value is accepted, unlike for the size and the
  // flags.
  if (hash == nullptr) return 18;
  link.m_URL = GetText(hash);

  if (const int code = readFlag("bIsPublished", 19, link.m_bPublished)) return code;
  if (const int code = readFlag("bIsFileRequested", 21, link.m_bRequested)) return code;

  const TiXmlElement* files = Child(element, "files");
  // The file list is optional: an entry without it still counts as complete.
  if (files == nullptr) return 0;
  int read = 0;
  // Stops after kMaxListedFiles entries; further ones are neither checked nor able to make the
  // load fail.
  for (const TiXmlElement* file = files->FirstChildElement("file");
       file != nullptr && read < kMaxListedFiles; file = file->NextSiblingElement("file"), ++read) {
    FILE_INFO info(false);
    const TiXmlElement* shortName = Child(file, "short_name");
    if (shortName == nullptr) return 30;
    info.m_ShortName = GetText(shortName);
    const TiXmlElement* fullName = Child(file, "full_name");
    if (fullName == nullptr) return 31;
    info.m_FullPath = GetText(fullName);
    const TiXmlElement* uid = Child(file, "uid");
    if (uid == nullptr) return 32;
    StringTools::String2UID(GetText(uid), info.m_FileGuid);
    const TiXmlElement* size = Child(file, "size");
    if (size == nullptr) return 33;
    if (!HasText(size) || !ParseDecimal(GetText(size), info.m_Size)) return 34;
    // Reached only when all four parts were read, so the list holds no half-filled record.
    link.m_Files.push_back(info);
  }
  return 0;
}

bool CXmlHelper::LoadPendingMessages(TPendingDirectLinks& directLinks,
                                     TPendingUploadLinks& uploadLinks) {
  return LoadPendingMessages(PendingMessagesFileName(), directLinks, uploadLinks);
}

bool CXmlHelper::LoadPendingMessages(const std::string& path, TPendingDirectLinks& directLinks,
                                     TPendingUploadLinks& uploadLinks) {
  // A missing file is the normal state when nothing waits, so nothing is logged as an error.
  if (!SVTools::FileTools::IsFileExist(path)) return false;  // nothing pending
  try {
    TiXmlDocument document;
    if (!LoadDocument(path, document)) {
      LOG_ERROR << "cannot load " << path << ": " << document.ErrorDesc();
      return false;
    }
    // Both loops below test this code. A failure among the direct links therefore also skips all
    // upload links.
    int code = 0;
    bool loaded = false;
    const TiXmlElement* pending = document.FirstChildElement("pending");
    const TiXmlElement* links = Child(pending, "pendinglinks");
    if (pending == nullptr) {
      code = 1;
    } else if (links == nullptr) {
      code = 2;
    }
    for (const TiXmlElement* entry = links == nullptr ? nullptr : links->FirstChildElement("filelink");
         code == 0 && entry != nullptr; entry = entry->NextSiblingElement("filelink")) {
      const TiXmlElement* user = Child(entry, "userGUID");
      if (user == nullptr) {
        code = 4;
        break;
      }
      // Built afresh for each entry, so no field or file of an earlier link carries over.
      CDirectFileLinkInfo info;
      StringTools::String2UID(GetText(user), info.m_UserUID);
      code = LoadFileLink(info.m_Link, entry);
      if (code != 0) break;
      const std::string key = StringTools::UID2String(info.m_Link.m_PackageGuid, false);
      directLinks.emplace(key, info);  // an existing key keeps its first entry
      // Set for each entry read, also when its key was already in the map and emplace changed
      // nothing.
      loaded = true;
    }
    for (const TiXmlElement* entry =
             links == nullptr ? nullptr : links->FirstChildElement("uploadfilelink");
         code == 0 && entry != nullptr; entry = entry->NextSiblingElement("uploadfilelink")) {
      const TiXmlElement* id = Child(entry, "pID");
      if (id == nullptr) {
        code = 5;
        break;
      }
      unsigned long long value = 0;
      CFileLink link;
      // The link is read before the id is judged: a missing link element ends the whole load,
      // while a bad id costs only this entry.
      code = LoadFileLink(link, entry);
      if (code != 0) break;
      if (!ParseDecimal(GetText(id), value) || value == 0) {
        // No transfer has this id; the link could never be matched again.
        LOG_ERROR << "pending upload link with a bad id \"" << GetText(id) << "\" dropped";
        continue;
      }
      uploadLinks.emplace(static_cast<unsigned long>(value), link);  // first entry stays
      loaded = true;
    }
    // The result is false here even if earlier entries are already in the maps; they are not taken
    // out again.
    if (code != 0) {
      LOG_ERROR << "exeception # " << code;
      return false;
    }
    // A well-formed document without a usable entry gives false as well.
    return loaded;
  } catch (const std::exception& e) {
    LOG_ERROR << "exeception ... " << e.what();
  } catch (...) {
    LOG_ERROR << "exeception ... ";
  }
  // Reached only after an exception. Entries added before it stay in the maps.
  return false;
}
