// Packages received whole whose sender may not have heard it yet
// (CTransferManager::RecordCompletion): the file that keeps them, and the
// notices that tell their senders.
//
// The file, ".completions" beside the download index: this line, then one
// line per package, "<package, 32 hex digits> <sender, 32 hex digits>
// <seconds since the epoch>". A line it cannot read names nothing.

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "FileTransfer/AtomicFile.h"
#include "FileTransfer/CompletionNotice.h"
#include "FileTransfer/FileTools.h"
#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferManager.h"
#include "sti/Logger.h"

using SVTools::FileTools;
using SVTools::StringTools;

namespace {

typedef sti::arrayx<unsigned char, 16> UID;

const char kCompletionsHeader[] = "completions 1";
// A line is 77 bytes at most; the file holds kMaxCompletions of them.
constexpr std::size_t kMaxCompletionsFile = 64 * 1024;

std::string CompletionsFileName() {
  const std::string index = FileTools::GetIndexFileName("Downloads");
  return index.substr(0, index.rfind('/') + 1) + ".completions";
}

std::string HexOf(const UID& id) {
  std::string out;
  for (unsigned char c : id) out += SVTools::char2hex(static_cast<char>(c));
  return out;
}

bool ReadHex(const char* text, UID& id) {
  for (std::size_t i = 0; i < 16; ++i) {
    const int byte = StringTools::HexPairValue(text + 2 * i);
    if (byte < 0) return false;
    id[i] = static_cast<unsigned char>(byte);
  }
  return true;
}

bool ParseLine(const std::string& line, UID& package, UID& sender, time_t& when) {
  if (line.size() < 67 || line[32] != ' ' || line[65] != ' ') return false;
  if (!ReadHex(line.data(), package) || !ReadHex(line.data() + 33, sender)) return false;
  long long seconds = 0;
  const char* end = line.data() + line.size();
  const auto read = std::from_chars(line.data() + 66, end, seconds);
  if (read.ec != std::errc() || read.ptr != end) return false;
  when = static_cast<time_t>(seconds);
  return !IsZeroUID(package) && !IsZeroUID(sender);
}

}  // namespace

void CTransferManager::LoadCompletions() {
  m_Completions.clear();
  std::ifstream in(CompletionsFileName(), std::ios::binary);
  if (!in) return;
  std::string text(kMaxCompletionsFile, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (line != kCompletionsHeader) return;
      first = false;
      continue;
    }
    UID package, sender;
    time_t when = 0;
    if (!ParseLine(line, package, sender, when)) continue;
    CCompletion& entry = m_Completions[package];
    entry.m_Sender = sender;
    entry.m_Time = when;
  }
  TrimCompletions();
}

void CTransferManager::WriteCompletions() {
  const std::string path = CompletionsFileName();
  if (m_Completions.empty()) {
    CAtomicFile::Remove(path);
    return;
  }
  std::string text = std::string(kCompletionsHeader) + "\n";
  for (const auto& entry : m_Completions)
    text += HexOf(entry.first) + " " + HexOf(entry.second.m_Sender) + " " +
            std::to_string(static_cast<long long>(entry.second.m_Time)) + "\n";
  if (CAtomicFile::Replace(path, text) != eSuccess)
    LOG_ERROR << "cannot record the packages received whole in " << path;
}

void CTransferManager::TrimCompletions() {
  const time_t now = time(nullptr);
  for (auto it = m_Completions.begin(); it != m_Completions.end();) {
    // One stamped ahead of the clock: the clock was set back since. It is
    // stamped afresh and lives its whole time from now, neither dropped at
    // once nor kept until the clock catches up, however far back it went.
    // (A clock set ahead ages every record as the time passing would.)
    if (it->second.m_Time > now) it->second.m_Time = now;
    if (now - it->second.m_Time > kCompletionLifetime)
      it = EraseCompletion(it);
    else
      ++it;
  }
  while (m_Completions.size() > kMaxCompletions) {
    auto oldest = m_Completions.begin();
    for (auto it = m_Completions.begin(); it != m_Completions.end(); ++it)
      if (it->second.m_Time < oldest->second.m_Time) oldest = it;
    EraseCompletion(oldest);
  }
}

std::map<UID, CTransferManager::CCompletion>::iterator CTransferManager::EraseCompletion(
    std::map<UID, CCompletion>::iterator it) {
  // A running notice is freed later: the transport may still be inside one
  // of its calls.
  if (it->second.m_Notice) {
    it->second.m_Notice->ResetDisposedBit(ITransportCallback::eInStore);
    m_RetiredNotices.push_back(std::move(it->second.m_Notice));
  }
  return m_Completions.erase(it);
}

void CTransferManager::RecordCompletion(const UID& package, const UID& sender) {
  CEngineGuard guard;
  if (IsZeroUID(package) || IsZeroUID(sender)) return;
  CCompletion& entry = m_Completions[package];
  entry.m_Sender = sender;
  entry.m_Time = time(nullptr);
  TrimCompletions();
  WriteCompletions();
}

void CTransferManager::ForgetCompletion(const UID& package) {
  auto found = m_Completions.find(package);
  if (found == m_Completions.end()) return;
  EraseCompletion(found);
  WriteCompletions();
}

void CTransferManager::TellCompletion(const UID& package) {
  CEngineGuard guard;
  FreeEndedNotices();
  auto found = m_Completions.find(package);
  if (found == m_Completions.end() || found->second.m_Notice) return;
  found->second.m_Notice = std::make_shared<CCompletionNotice>(package, found->second.m_Sender);
  LOG_DEBUG << "telling " << StringTools::fid2str(found->second.m_Sender) << " that "
            << StringTools::fid2str(package) << " arrived";
  Links().StartDownload(found->second.m_Sender, package, found->second.m_Notice.get());
}

bool CTransferManager::AnswerWithCompletion(const UID& package, const UID& from) {
  auto found = m_Completions.find(package);
  if (found == m_Completions.end() || found->second.m_Sender != from) return false;
  TellCompletion(package);
  return true;
}

void CTransferManager::TellCompletionsAtSignIn() {
  CEngineGuard guard;
  // A sender that saw the close of each session (the usual end) has no
  // upload for us any more and refuses the first notice's session: that
  // one answer drops all its packages. So a sender is asked once, not once
  // a package.
  std::vector<UID> first;
  std::vector<UID> senders;
  for (const auto& entry : m_Completions) {
    if (std::find(senders.begin(), senders.end(), entry.second.m_Sender) != senders.end()) continue;
    senders.push_back(entry.second.m_Sender);
    first.push_back(entry.first);
  }
  for (const UID& package : first) TellCompletion(package);
}

void CTransferManager::CompletionNoticeEnded(const UID& package, CCompletionNotice* notice, bool heard,
                                             bool senderHasNone) {
  CEngineGuard guard;
  auto found = m_Completions.find(package);
  if (found == m_Completions.end() || found->second.m_Notice.get() != notice) return;
  LOG_DEBUG << "notice of " << StringTools::fid2str(package) << (heard ? " heard" : " not heard yet");
  if (heard) {
    const UID sender = found->second.m_Sender;
    EraseCompletion(found);
    if (senderHasNone) {
      for (auto it = m_Completions.begin(); it != m_Completions.end();)
        it = it->second.m_Sender == sender && !it->second.m_Notice ? EraseCompletion(it) : std::next(it);
    }
    WriteCompletions();
    // The sender is there and answers: its next package is told.
    for (const auto& entry : m_Completions)
      if (entry.second.m_Sender == sender) {
        if (!entry.second.m_Notice) TellCompletion(entry.first);
        break;
      }
    return;
  }
  // Freed later: the transport is inside one of its calls.
  found->second.m_Notice->ResetDisposedBit(ITransportCallback::eInStore);
  m_RetiredNotices.push_back(std::move(found->second.m_Notice));
}

void CTransferManager::FreeEndedNotices() {
  CEngineGuard guard;
  m_RetiredNotices.erase(std::remove_if(m_RetiredNotices.begin(), m_RetiredNotices.end(),
                                        [](const std::shared_ptr<CCompletionNotice>& notice) {
                                          return notice->IsDisposed();
                                        }),
                         m_RetiredNotices.end());
}
