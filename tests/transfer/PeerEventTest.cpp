/*
 * Checks how CPeerEvent turns a transfer event into one line of text separated by "|" and back.
 * Write is compared with literal lines, Read is run over a table of well-formed, damaged and
 * foreign lines, and the last test feeds the output of Write into Read. The tests share one fixed
 * package id and its text, so a change to either constant must be matched in the other.
 */
#include <gtest/gtest.h>

#include <string>

#include "FileTransfer/PeerEvent.h"

typedef sti::arrayx<unsigned char, 16> UID;

namespace {

// The sixteen bytes all differ, so a byte put in the wrong place changes the text or the
// comparison.
UID Counting() {
  UID id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(i);
  return id;
}

// The package of Counting() as its text (little-endian first three groups).
const char kPackage[] = "03020100-0504-0706-0809-0a0b0c0d0e0f";

// The last field appears when the value is not zero, rather than when it is positive: -1 is
// written out, while 0 ends the line after the code.
TEST(PeerEventTest, WritesTheValueOnlyWhenNotZero) {
  EXPECT_EQ(CPeerEvent::Write(Counting(), '1', 0), std::string("EVENT|1|{") + kPackage + "}|1");
  EXPECT_EQ(CPeerEvent::Write(Counting(), '1', 3), std::string("EVENT|1|{") + kPackage + "}|1|3");
  EXPECT_EQ(CPeerEvent::Write(Counting(), '2', 1), std::string("EVENT|1|{") + kPackage + "}|2|1");
  EXPECT_EQ(CPeerEvent::Write(Counting(), '1', -1), std::string("EVENT|1|{") + kPackage + "}|1|-1");
}

TEST(PeerEventTest, ReadsTheTableOfTexts) {
  const std::string p = kPackage;
  // For kinds other than eTransfer the code and value columns are fillers, because the loop
  // compares the kind alone there.
  struct Case {
    std::string text;
    CPeerEvent::EKind kind;
    char code;
    int value;
  } cases[] = {
      {"EVENT|1|{" + p + "}|1", CPeerEvent::eTransfer, '1', 0},
      {"EVENT|1|" + p + "|3", CPeerEvent::eTransfer, '3', 0},  // bare id
      {"EVENT|1|{" + p + "}|1|3", CPeerEvent::eTransfer, '1', 3},
      {"EVENT|1|{" + p + "}|1|-1", CPeerEvent::eTransfer, '1', -1},
      {"EVENT|1|{" + p + "}|2|1|extra", CPeerEvent::eTransfer, '2', 1},
      {"EVENT|1|{" + p + "}|7", CPeerEvent::eTransfer, '7', 0},
      {"EVENT|1|{" + p + "}|2|x", CPeerEvent::eTransfer, '2', 0},             // unreadable value
      {"EVENT|1|{" + p + "}|2|99999999999", CPeerEvent::eTransfer, '2', 0},   // out of range
      {"EVENT|1|{" + p + "}|8", CPeerEvent::eNone, 0, 0},                      // unknown code
      {"EVENT|1|{" + p + "}|0", CPeerEvent::eNone, 0, 0},
      {"EVENT|1|{" + p + "}|", CPeerEvent::eNone, 0, 0},
      {"EVENT|1|{" + p + "}", CPeerEvent::eNone, 0, 0},                        // three fields
      {"EVENT|1|{short}|1", CPeerEvent::eNone, 0, 0},
      {"EVENT|3|{" + p + "}|1", CPeerEvent::eNone, 0, 0},
      {"event|1|{" + p + "}|1", CPeerEvent::eNone, 0, 0},
      {"EVENT%7C1%7C%7B" + p + "%7D%7C1", CPeerEvent::eNone, 0, 0},            // encoded by an application
      {"hello | world", CPeerEvent::eNone, 0, 0},
      {"", CPeerEvent::eNone, 0, 0},
      {"EVENT|2|1|/etc/passwd", CPeerEvent::ePathRequest, 0, 0},
      {"EVENT|2|1|/tmp/a|1|2", CPeerEvent::ePathRequest, 0, 0},
      {"EVENT|2|1", CPeerEvent::eNone, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CPeerEvent event = CPeerEvent::Read(c.text);
    EXPECT_EQ(event.m_Kind, c.kind);
    if (c.kind != CPeerEvent::eTransfer) continue;
    EXPECT_EQ(event.m_Code, c.code);
    EXPECT_EQ(event.m_Value, c.value);
    EXPECT_TRUE(event.m_Package == Counting());
  }
  // The path ends at the next separator, so "|1|2" is no part of it.
  EXPECT_EQ(CPeerEvent::Read("EVENT|2|1|/tmp/a|1|2").m_Path, "/tmp/a");
}

TEST(PeerEventTest, ReadsWhatItWrites) {
  // These are the codes the table shows as accepted at both ends, '0' and '8' being refused. Value
  // 0 travels as a missing field and must still come back as 0.
  for (char code = '1'; code <= '7'; ++code) {
    for (int value : {0, 1, -1, 2147483647}) {
      const CPeerEvent event = CPeerEvent::Read(CPeerEvent::Write(Counting(), code, value));
      EXPECT_EQ(event.m_Kind, CPeerEvent::eTransfer);
      EXPECT_EQ(event.m_Code, code);
      EXPECT_EQ(event.m_Value, value);
    }
  }
}

}  // namespace
