#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "FileTransfer/FileDetails.h"
#include "FileTransfer/FileLink.h"
#include "FileTransfer/PendingLinks.h"
#include "FileTransfer/StringTools.h"
#include "sti/arrayx.h"

class TiXmlDocument;
class TiXmlElement;

// Writers and readers of the transfer engine's XML documents: the package
// document (file list of a package, stored beside each transfer and sent to
// the receiver), the mail document (request to e-mail a link), the service's
// error document and "PendingMessages.xml" (requests and upload links that
// wait for their peer). The writers build the text directly, one element after
// the other without line breaks; the readers use TinyXML. Stateless: any
// thread, the caller holds the lock of the data it passes.
class CXmlHelper {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;

  static const char* const kDeclaration;
  // Most files a link keeps in the mail document and in "PendingMessages.xml".
  static constexpr int kMaxListedFiles = 3;

  // One element as text. Values are escaped only where they would break the
  // document: "&" and "<" in text, "]]>" in a CDATA section. Any other value
  // is written byte for byte.
  static std::string CreateXMLElement(const std::string& name, const std::string& value,
                                      bool cdata);
  static std::string EscapeText(const std::string& value);
  static std::string EscapeCData(const std::string& value);

  // Package document.
  static std::string CreatePackageXml(const CFileLink& link);
  // Writes it to GetXmlFileName(package, folder), replacing the old file whole.
  static bool CreateXMLFileFromFileLink(const CFileLink& link, const std::string& folder);
  static bool ParseXMLFile(const std::string& path, std::vector<CFileDetails>& files,
                           UID& package, bool useFullPath);
  static bool ParseXMLPackage(const std::string& text, std::vector<CFileDetails>& files,
                              UID& package, bool useFullPath);
  // Appends one record per file; a document that lacks a required element
  // or holds a malformed size is rejected whole and changes nothing.
  static bool ParseXML(const TiXmlDocument& document, std::vector<CFileDetails>& files,
                       UID& package, bool useFullPath);
  // All text of the element (its text and CDATA parts joined); empty when it
  // has none or the element is missing.
  static std::string GetText(const TiXmlElement* element);

  // Mail document, listing the first `listed` files (at most three).
  // TotalFiles counts every file, so a shorter list still says how many
  // more there are.
  static std::string CreateFLEmailXml(const CFileLink& link, std::size_t listed = kMaxListedFiles);

  // Service error document: true when the package id decoded to 16 bytes.
  static bool ParseErrorXml(const std::string& text, UID& package, bool& isMailError);

  // "PendingMessages.xml" of an engine that holds the two pending maps.
  template <class Manager>
  static bool SaveTransfer(Manager& manager) {
    return SavePendingMessages(manager.m_PendingDirectLinks, manager.m_PendingUploadLinks);
  }
  template <class Manager>
  static bool LoadTransfer(Manager& manager) {
    return LoadPendingMessages(manager.m_PendingDirectLinks, manager.m_PendingUploadLinks);
  }

  static std::string PendingMessagesFileName();
  static std::string CreatePendingMessagesXml(const TPendingDirectLinks& directLinks,
                                              const TPendingUploadLinks& uploadLinks);
  // Both maps empty: the file is deleted and the result is false. Otherwise
  // the file is replaced whole; false (old file kept) when that fails.
  static bool SavePendingMessages(const TPendingDirectLinks& directLinks,
                                  const TPendingUploadLinks& uploadLinks);
  // True when at least one entry was read. A missing element stops the load
  // (logged with its code); the entries read before it stay.
  static bool LoadPendingMessages(TPendingDirectLinks& directLinks,
                                  TPendingUploadLinks& uploadLinks);
  static bool LoadPendingMessages(const std::string& path, TPendingDirectLinks& directLinks,
                                  TPendingUploadLinks& uploadLinks);

  // The link fields of one pending entry.
  template <class Stream>
  static void SaveFileLink(const CFileLink& link, Stream& stream);
  // 0, or the code of the first missing element.
  static int LoadFileLink(CFileLink& link, const TiXmlElement* element);

  // Strict unsigned decimal ("%llu" written by our writers): false for an
  // empty text, a sign, any other character or an overflow.
  static bool ParseDecimal(const std::string& text, unsigned long long& value);
};

template <class Stream>
void CXmlHelper::SaveFileLink(const CFileLink& link, Stream& stream) {
  using SVTools::StringTools;
  stream << CreateXMLElement("from_user_email", link.m_FromUserEmail, false)
         << CreateXMLElement("from_user_name", link.m_FromUserName, false)
         << CreateXMLElement("from_user_uid", StringTools::UID2String(link.m_FromUserUID, false),
                             false)
         << CreateXMLElement("to_user_uid", StringTools::UID2String(link.m_ToUserUID, false), false)
         << CreateXMLElement("package_uid", StringTools::UID2String(link.m_PackageGuid, false),
                             false)
         << CreateXMLElement("to_email", link.m_ToUserEmail, false)
         << CreateXMLElement("to_name", link.m_ToUserName, false)
         << CreateXMLElement("subject", link.m_EmailSubject, false)
         << CreateXMLElement("message", link.m_EmailMessage, false)
         << CreateXMLElement("totalfilesize", std::to_string(link.m_TotalFileSize), false)
         << CreateXMLElement("bPackage", link.m_bPackage ? "1" : "0", false)
         << CreateXMLElement("hashIdValue", link.m_URL, true)
         << CreateXMLElement("bIsPublished", link.m_bPublished ? "1" : "0", false)
         << CreateXMLElement("bIsFileRequested", link.m_bRequested ? "1" : "0", false)
         << "<files>";
  const std::size_t listed =
      link.m_Files.size() < static_cast<std::size_t>(kMaxListedFiles) ? link.m_Files.size()
                                                                       : kMaxListedFiles;
  for (std::size_t i = 0; i < listed; ++i) {
    const FILE_INFO& file = link.m_Files[i];
    stream << "<file>" << CreateXMLElement("short_name", file.m_ShortName, false)
           << CreateXMLElement("full_name", file.m_FullPath, false)
           << CreateXMLElement("uid", StringTools::UID2String(file.m_FileGuid, false), false)
           << CreateXMLElement("size", std::to_string(file.m_Size), false) << "</file>";
  }
  stream << "</files>";
}
