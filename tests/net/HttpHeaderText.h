#pragma once

// The text a header writes, for comparing with the bytes a peer expects.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sti/Status.h"

namespace nettest {

// Write is chosen by the static type: a request header writes its request
// line before the fields, a plain header only the fields.
template <class Header>
std::string written(const Header& header) {
  std::ostringstream out;
  EXPECT_EQ(eSuccess, header.Write(out));
  return out.str();
}

}  // namespace nettest
