#pragma once

// Pattern checks of printed lines with the C library's extended regular
// expressions: std::regex costs seconds of compile time in every compiler run
// that uses it, and the tests need only whole-line matches and a few groups.
//
// The syntax is POSIX ERE: no \d or \s ([0-9], [[:space:]]), no backslash
// escapes inside brackets ([^]] is "not a closing bracket"). '.' matches any
// byte but a line end, as it does in std::regex (plain ERE would take '\n' and
// '\r', and stop at NUL). A pattern that does not compile, or a failing
// match, throws, as std::regex does: the test fails, never passes by accident.

#include <regex.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// A compiled pattern, freed with its holder.
class PosixRegex {
 public:
  explicit PosixRegex(const std::string& pattern) : m_pattern(pattern) {
    const int status = regcomp(&m_regex, dotStopsAtLineEnds(pattern).c_str(), REG_EXTENDED);
    if (status != 0) throw std::invalid_argument(describe(status, "does not compile"));
  }
  ~PosixRegex() { regfree(&m_regex); }
  PosixRegex(const PosixRegex&) = delete;
  PosixRegex& operator=(const PosixRegex&) = delete;

  // The leftmost-longest match anywhere in the text (the whole string, NUL
  // bytes included); groups[0] is the match, groups[i] the i-th group (empty
  // where the group took no part).
  bool search(const std::string& text, std::vector<std::string>* groups = nullptr) const {
    std::vector<regmatch_t> found(m_regex.re_nsub + 1);
    found[0].rm_so = 0;
    found[0].rm_eo = static_cast<regoff_t>(text.size());
    const int status = regexec(&m_regex, text.c_str(), found.size(), found.data(), REG_STARTEND);
    if (status == REG_NOMATCH) return false;
    if (status != 0) throw std::runtime_error(describe(status, "failed to run"));
    if (groups) {
      groups->clear();
      for (const regmatch_t& group : found)
        groups->push_back(group.rm_so < 0 ? std::string()
                                          : text.substr(static_cast<size_t>(group.rm_so),
                                                        static_cast<size_t>(group.rm_eo - group.rm_so)));
    }
    return true;
  }

 private:
  // Each '.' outside a bracket expression becomes [^\n\r].
  static std::string dotStopsAtLineEnds(const std::string& pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == '\\' && i + 1 < pattern.size()) {
        out += pattern.substr(i++, 2);
      } else if (c == '.') {
        out += "[^\n\r]";
      } else if (c == '[') {
        // Copied whole: a leading ^ and ] are members, and [:class:],
        // [=equivalent=] and [.collating.] hold brackets of their own.
        size_t end = i + 1;
        if (end < pattern.size() && pattern[end] == '^') ++end;
        if (end < pattern.size() && pattern[end] == ']') ++end;
        while (end < pattern.size() && pattern[end] != ']') {
          if (pattern[end] == '[' && end + 1 < pattern.size() &&
              (pattern[end + 1] == ':' || pattern[end + 1] == '=' || pattern[end + 1] == '.')) {
            const size_t close = pattern.find(std::string{pattern[end + 1], ']'}, end + 2);
            end = close == std::string::npos ? pattern.size() : close + 2;
          } else {
            ++end;
          }
        }
        // An unclosed bracket is copied as it is, for regcomp to refuse.
        out += pattern.substr(i, end + 1 - i);
        i = end;
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string describe(int status, const char* what) const {
    char message[256];
    regerror(status, &m_regex, message, sizeof message);
    return "pattern " + m_pattern + " " + what + ": " + message;
  }

  std::string m_pattern;
  regex_t m_regex;
};

// A pattern that must take the whole text: anchored at both ends, with the
// groups numbered as the caller wrote them.
class WholeRegex {
 public:
  explicit WholeRegex(const std::string& pattern) : m_regex("^(" + pattern + ")$") {}

  bool match(const std::string& text, std::vector<std::string>* groups = nullptr) const {
    if (!m_regex.search(text, groups)) return false;
    if (groups) groups->erase(groups->begin() + 1);  // the anchoring group
    return true;
  }

 private:
  PosixRegex m_regex;
};

// The whole text matches the pattern.
inline bool fullMatch(const std::string& text, const std::string& pattern) {
  return WholeRegex(pattern).match(text);
}

// The pattern matches somewhere in the text; groups as PosixRegex::search.
inline bool search(const std::string& text, const std::string& pattern,
                   std::vector<std::string>* groups = nullptr) {
  return PosixRegex(pattern).search(text, groups);
}

}  // namespace testsupport
