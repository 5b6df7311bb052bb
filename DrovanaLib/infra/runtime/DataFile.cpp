/*
 * Reads a text file of named sections with key and value lines into memory, lets callers look up
 * and change entries, and writes the whole back. Load feeds each line to handleLine, which stores
 * entries through SetValue, the same path the typed setters take. Lookups ignore case and stop at
 * the first match. Edits set m_changed, and the destructor saves while it is set. Setters take the
 * key first and the section last, getters the section first, so swapped names still compile.
 */
#include "sti/DataFile.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace sti {

// Cuts the text at the first '=' or ':' and leaves the remainder in the argument: "a=b:c" returns
// "a" and leaves "b:c". Without a separator the argument ends up empty, which handleLine takes as
// a line with no value.
std::string GetNextWord(std::string& text) {
  const size_t split = text.find_first_of("=:");
  std::string word;
  if (split == std::string::npos) {
    word = text;
    text.clear();
  } else {
    word = text.substr(0, split);
    text.erase(0, split + 1);
  }
  Trim(word);
  return word;
}

int CompareNoCase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()); }

CDataFile::CDataFile() : m_changed(false), m_flags(AUTOCREATE_SECTIONS | AUTOCREATE_KEYS) {
  // The unnamed section takes keys that stand before the first header. Save writes no header for
  // it, so it has to come first or its keys would be read back into the section above.
  m_sections.push_back(st_section());
}

CDataFile::CDataFile(const std::string& fileName) : CDataFile() { Load(fileName); }

CDataFile::~CDataFile() {
  if (m_changed) Save();
}

// Pending edits are dropped, since the destructor then finds m_changed false. The unnamed section
// goes too.
void CDataFile::Clear() {
  m_fileName.clear();
  m_sections.clear();
  m_changed = false;
}

void CDataFile::SetFileName(const std::string& fileName) {
  // A first name is no change, but a move to another name is, because the data must still be
  // written there.
  if (!m_fileName.empty() && CompareNoCase(m_fileName, fileName) != 0) m_changed = true;
  m_fileName = fileName;
}

bool CDataFile::Load(const std::string& fileName) {
  std::ifstream in(fileName);
  if (!in.is_open()) return false;
  const unsigned int savedFlags = m_flags;
  // SetValue obeys these flags, so both are forced on while reading; otherwise new keys would be
  // refused.
  m_flags |= AUTOCREATE_SECTIONS | AUTOCREATE_KEYS;
  if (m_fileName.empty()) m_fileName = fileName;
  std::string section;
  std::string comment;
  std::string line;
  // Lines are read whole: a long value is kept, and nothing after it is
  // lost when the file is written back.
  while (std::getline(in, line)) handleLine(line, section, comment);
  m_flags = savedFlags;
  // Storing the lines has set the flag; left on, the destructor would rewrite a file nobody
  // edited.
  m_changed = false;
  return true;
}

// section and comment carry state from one line to the next: where keys go, and the comment lines
// waiting for the next header or key. Blank lines leave both alone.
void CDataFile::handleLine(std::string line, std::string& section, std::string& comment) {
  Trim(line);
  if (line.empty()) return;
  if (line[0] == ';' || line[0] == '#') {
    comment += "\n" + line;
    return;
  }
  if (line[0] == '[') {
    std::string name = line.substr(1);
    const size_t close = name.rfind(']');
    if (close != std::string::npos) name.erase(close, 1);
    if (GetSection(name) == nullptr) CreateSection(name, comment);
    section = name;
    comment.clear();
    return;
  }
  std::string rest = line;
  const std::string key = GetNextWord(rest);
  // Lines with nothing after the separator are skipped. When a key appears twice in a section,
  // SetValue overwrites, so the last value stands.
  if (!key.empty() && !rest.empty()) {
    SetValue(key, rest, comment, section);
    comment.clear();
  }
}

bool CDataFile::Save() {
  if ((KeyCount() == 0 && SectionCount() == 0) || m_fileName.empty()) return false;
  std::ofstream out(m_fileName, std::ios::out | std::ios::trunc);
  if (!out.is_open()) return false;
  for (const st_section& section : m_sections) {
    const std::string sectionComment = CommentStr(section.szComment);
    if (!sectionComment.empty()) out << sectionComment << "\n";
    if (!section.szName.empty()) out << "[" << section.szName << "]\n";
    for (const st_key& key : section.Keys) {
      // A key set to an empty value stays in memory but is left out of the file.
      if (key.szKey.empty() || key.szValue.empty()) continue;
      const std::string keyComment = CommentStr(key.szComment);
      if (!keyComment.empty()) out << "\n" << keyComment << "\n";
      out << key.szKey << "=" << key.szValue << "\n";
    }
  }
  // Flushing brings out write errors before the state is tested. On failure m_changed stays as it
  // was, so the destructor can try again.
  out.flush();
  if (!out.good()) return false;
  out.close();
  m_changed = false;
  return true;
}

st_section* CDataFile::GetSection(const std::string& section) {
  for (st_section& s : m_sections)
    if (CompareNoCase(s.szName, section) == 0) return &s;
  return nullptr;
}

st_key* CDataFile::GetKey(const std::string& key, const std::string& section) {
  st_section* s = GetSection(section);
  if (s == nullptr) return nullptr;
  for (st_key& k : s->Keys)
    if (CompareNoCase(k.szKey, key) == 0) return &k;
  return nullptr;
}

bool CDataFile::CreateSection(const std::string& section, const std::string& comment) {
  if (GetSection(section) != nullptr) return false;
  st_section s;
  s.szName = section;
  s.szComment = comment;
  m_sections.push_back(s);
  m_changed = true;
  return true;
}

// Keys are appended with no check for duplicates; of two equal names GetKey finds the first.
bool CDataFile::CreateSection(const std::string& section, const std::string& comment,
                              const std::list<st_key>& keys) {
  if (!CreateSection(section, comment)) return false;
  st_section* s = GetSection(section);
  for (const st_key& k : keys) s->Keys.push_back(k);
  return true;
}

// Forces key creation for this one call only. A missing section is still refused when
// AUTOCREATE_SECTIONS is off.
bool CDataFile::CreateKey(const std::string& key, const std::string& value, const std::string& comment,
                          const std::string& section) {
  const unsigned int saved = m_flags;
  m_flags |= AUTOCREATE_KEYS;
  const bool done = SetValue(key, value, comment, section);
  m_flags = saved;
  return done;
}

bool CDataFile::SetValue(const std::string& key, const std::string& value, const std::string& comment,
                         const std::string& section) {
  st_section* s = GetSection(section);
  if (s == nullptr) {
    if (!(m_flags & AUTOCREATE_SECTIONS)) return false;
    CreateSection(section, "");
    s = GetSection(section);
  }
  if (st_key* k = GetKey(key, section)) {
    k->szValue = value;
    k->szComment = comment;
    m_changed = true;
    return true;
  }
  // Only a new key needs a value and the flag; an existing one may be emptied above. A missing
  // section may already have been created when this fails.
  if (value.empty() || !(m_flags & AUTOCREATE_KEYS)) return false;
  st_key k;
  k.szKey = key;
  k.szValue = value;
  k.szComment = comment;
  s->Keys.push_back(k);
  m_changed = true;
  return true;
}

bool CDataFile::SetInt(const std::string& key, int value, const std::string& comment, const std::string& section) {
  char text[32];
  std::snprintf(text, sizeof(text), "%d", value);
  return SetValue(key, text, comment, section);
}

// Six decimals are kept: 0.25 is stored as "0.250000", and 0.0000001 as "0.000000".
bool CDataFile::SetFloat(const std::string& key, float value, const std::string& comment,
                         const std::string& section) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return SetValue(key, text, comment, section);
}

bool CDataFile::SetBool(const std::string& key, bool value, const std::string& comment,
                        const std::string& section) {
  return SetValue(key, value ? "True" : "False", comment, section);
}

std::string CDataFile::GetString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) {
  const st_key* k = GetKey(key, section);
  return k != nullptr ? k->szValue : defaultValue;
}

// The default stands in only for a missing key. Text that is no number is still converted: "12ms"
// gives 12, "none" gives 0.
int CDataFile::GetInt(const std::string& section, const std::string& key, int defaultValue) {
  const st_key* k = GetKey(key, section);
  return k != nullptr ? std::atoi(k->szValue.c_str()) : defaultValue;
}

float CDataFile::GetFloat(const std::string& section, const std::string& key, float defaultValue) {
  const st_key* k = GetKey(key, section);
  return k != nullptr ? static_cast<float>(std::atof(k->szValue.c_str())) : defaultValue;
}

// A present value outside the three accepted words means false, even if the default is true.
bool CDataFile::GetBool(const std::string& section, const std::string& key, bool defaultValue) {
  const st_key* k = GetKey(key, section);
  if (k == nullptr) return defaultValue;
  return k->szValue == "1" || CompareNoCase(k->szValue, "true") == 0 || CompareNoCase(k->szValue, "yes") == 0;
}

CIPAddress CDataFile::GetIPAddress(const std::string& section, const std::string& key) {
  const st_key* k = GetKey(key, section);
  return k != nullptr ? CIPAddress(k->szValue.c_str()) : CIPAddress();
}

bool CDataFile::SetKeyComment(const std::string& key, const std::string& comment, const std::string& section) {
  st_key* k = GetKey(key, section);
  if (k == nullptr) return false;
  k->szComment = comment;
  m_changed = true;
  return true;
}

bool CDataFile::SetSectionComment(const std::string& section, const std::string& comment) {
  st_section* s = GetSection(section);
  if (s == nullptr) return false;
  s->szComment = comment;
  m_changed = true;
  return true;
}

bool CDataFile::DeleteSection(const std::string& section) {
  for (auto it = m_sections.begin(); it != m_sections.end(); ++it) {
    if (CompareNoCase(it->szName, section) == 0) {
      m_sections.erase(it);
      m_changed = true;
      return true;
    }
  }
  return false;
}

bool CDataFile::DeleteKey(const std::string& key, const std::string& section) {
  st_section* s = GetSection(section);
  if (s == nullptr) return false;
  for (auto it = s->Keys.begin(); it != s->Keys.end(); ++it) {
    if (CompareNoCase(it->szKey, key) == 0) {
      s->Keys.erase(it);
      m_changed = true;
      return true;
    }
  }
  return false;
}

int CDataFile::KeyCount() const {
  int n = 0;
  for (const st_section& s : m_sections) n += static_cast<int>(s.Keys.size());
  return n;
}

// Text without a marker gets one, so handleLine takes it for a comment on the next load: "retry
// limit" becomes "; retry limit".
std::string CDataFile::CommentStr(const std::string& comment) {
  std::string text = comment;
  Trim(text);
  if (text.empty()) return text;
  if (text[0] != ';' && text[0] != '#') text = "; " + text;
  return text;
}

}  // namespace sti
