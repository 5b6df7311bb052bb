/*
 * Checks the table of status texts twice: its entries as seen by C++ code, and its presence among
 * the symbols the built library exports.
 */
#include "sti/Status.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"

TEST(StatusStrings, TableHoldsTheExactTexts) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {0, "Success"},          {1, "Fail"},
      {2, "Internal Error"},   {21, "Socket Error"},
      {23, "Connection Was Closed"},
      {25, "Too many sockets"}, {26, "Try Later"},
      {27, "Out of bounds"},   {28, "In Progress"},
      {29, "I/O error"},       {38, "Connection reset by peer"},
      {46, "Entry not found"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(gStatusStrings[c.status], nullptr) << c.status;
    EXPECT_STREQ(gStatusStrings[c.status], c.text) << c.status;
  }
  // Every code below kStatusCount needs a text; the null at 47 ends the table.
  for (int i = 0; i < kStatusCount; ++i) EXPECT_NE(gStatusStrings[i], nullptr) << i;
  EXPECT_EQ(gStatusStrings[47], nullptr);
}

// The table is part of the shared library's C interface.
TEST(StatusStrings, ExportedFromSharedLibrary) {
  std::string cmd = std::string("nm -D --defined-only '") + DROVANA_LIBRARY_PATH + "'";
  bool ok = false;
  const std::string symbols = codectest::capture(cmd, &ok);
  EXPECT_TRUE(ok);
  // In nm output a capital D marks a global symbol in the initialised data section, so a hidden
  // table would fail here.
  EXPECT_NE(symbols.find(" D gStatusStrings"), std::string::npos);
}
