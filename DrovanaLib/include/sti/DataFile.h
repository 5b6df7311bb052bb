#pragma once

#include <list>
#include <string>

#include "sti/Address.h"
#include "sti/NumToStr.h"

namespace sti {

struct st_key {
  std::string szKey;
  std::string szValue;
  std::string szComment;
};

struct st_section {
  std::string szName;
  std::string szComment;
  std::list<st_key> Keys;
};

// The text before the first "=" or ":" (trimmed), removed from the argument
// together with that character; without either, the whole trimmed text,
// leaving the argument empty.
std::string GetNextWord(std::string& text);
// 0 when equal ignoring ASCII letter case, as strcasecmp.
int CompareNoCase(const std::string& a, const std::string& b);

// The contents of an INI-style text file in memory: ordered sections (the
// first unnamed) of ordered keys, each with an optional comment. Loads,
// answers typed queries, changes, and writes the file back, by itself on
// destruction after a change. Names compare without regard to letter case.
// Used by one thread at a time.
class CDataFile {
 public:
  enum Flags { AUTOCREATE_SECTIONS = 2, AUTOCREATE_KEYS = 4 };

  CDataFile();
  explicit CDataFile(const std::string& fileName);
  virtual ~CDataFile();
  CDataFile(const CDataFile&) = delete;
  CDataFile& operator=(const CDataFile&) = delete;

  // Merges the file into the contents; false when it cannot be opened.
  bool Load(const std::string& fileName);
  bool Save();
  // No name, no sections at all, unchanged.
  void Clear();
  void SetFileName(const std::string& fileName);
  const std::string& GetFileName() const { return m_fileName; }

  st_section* GetSection(const std::string& section);
  st_key* GetKey(const std::string& key, const std::string& section);

  bool CreateSection(const std::string& section, const std::string& comment);
  bool CreateSection(const std::string& section, const std::string& comment, const std::list<st_key>& keys);
  bool CreateKey(const std::string& key, const std::string& value, const std::string& comment = "",
                 const std::string& section = "");

  bool SetValue(const std::string& key, const std::string& value, const std::string& comment = "",
                const std::string& section = "");
  bool SetInt(const std::string& key, int value, const std::string& comment = "", const std::string& section = "");
  bool SetFloat(const std::string& key, float value, const std::string& comment = "",
                const std::string& section = "");
  bool SetBool(const std::string& key, bool value, const std::string& comment = "", const std::string& section = "");

  std::string GetString(const std::string& section, const std::string& key, const std::string& defaultValue = "");
  int GetInt(const std::string& section, const std::string& key, int defaultValue = 0);
  float GetFloat(const std::string& section, const std::string& key, float defaultValue = 0.0f);
  bool GetBool(const std::string& section, const std::string& key, bool defaultValue = false);
  // An empty address when the key is missing.
  CIPAddress GetIPAddress(const std::string& section, const std::string& key);

  bool SetKeyComment(const std::string& key, const std::string& comment, const std::string& section = "");
  bool SetSectionComment(const std::string& section, const std::string& comment);
  bool DeleteSection(const std::string& section);
  bool DeleteKey(const std::string& key, const std::string& section = "");

  int KeyCount() const;
  int SectionCount() const { return static_cast<int>(m_sections.size()); }
  bool IsChanged() const { return m_changed; }

  // Trimmed; a comment not starting with ";" or "#" gets "; " in front.
  static std::string CommentStr(const std::string& comment);

 private:
  void handleLine(std::string line, std::string& section, std::string& comment);

  std::list<st_section> m_sections;
  std::string m_fileName;
  bool m_changed;
  unsigned int m_flags;
};

}  // namespace sti
