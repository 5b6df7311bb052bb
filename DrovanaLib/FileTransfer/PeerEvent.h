#pragma once

// The peer events two engines exchange as user messages:
// "EVENT|1|{package}|code[|value]" for a transfer, "EVENT|2|1|path[|...]"
// for a path request. Reading never trusts the peer: fields are counted
// before they are read and the value must be a whole decimal int.

#include <string>

#include "sti/arrayx.h"

struct CPeerEvent {
  enum EKind { eNone, eTransfer, ePathRequest };
  EKind m_Kind = eNone;
  sti::arrayx<unsigned char, 16> m_Package;
  char m_Code = 0;  // '1'..'7'
  int m_Value = 0;
  std::string m_Path;

  // The text of a transfer event; the value only when it is not 0.
  static std::string Write(const sti::arrayx<unsigned char, 16>& package, char code, int value);
  // What the text asks for; eNone for anything else (a plain user message,
  // too few fields, an unreadable package, an unknown code).
  static CPeerEvent Read(const std::string& text);
};
