// Lengths read from the wire must not decide how much memory we take before
// the bytes they announce are there. This program replaces the array forms
// of operator new, which byte buffers allocate through, to record the
// largest request; it is a program of its own so that the replacement
// touches no other test.

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "FileTransfer/FileLink.h"
#include "sti/MemberList.h"

namespace {
std::size_t gLargestArrayRequest = 0;

void* allocateArray(std::size_t size) {
  if (size > gLargestArrayRequest) gLargestArrayRequest = size;
  return std::malloc(size ? size : 1);
}
}  // namespace

// The scalar forms (containers allocate through them) add up what they are
// asked for, so a test can bound the work a parse does.
std::size_t gRequestedBytes = 0;
void* operator new(std::size_t size) {
  gRequestedBytes += size;
  void* memory = std::malloc(size ? size : 1);
  if (!memory) throw std::bad_alloc();
  return memory;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  gRequestedBytes += size;
  return std::malloc(size ? size : 1);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

void* operator new[](std::size_t size) {
  void* memory = allocateArray(size);
  if (!memory) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateArray(size);
}
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

template <typename T>
struct One {
  T value{};
  STI_SERIALIZABLE(One, value)
};

// Feeds bytes to a read of T and returns the largest array request made.
template <typename T>
std::size_t largestRequestWhileReading(const std::vector<unsigned char>& bytes, EStatus& status) {
  sti::CSmartBuffer<1272> packet;
  if (packet.setAt(0, bytes.data(), bytes.size()) != eSuccess) return 0;
  sti::CSmartBufferStream<1272> stream(&packet, sti::eStreamRead, 0);
  One<T> message;
  gLargestArrayRequest = 0;
  status = message.Read(stream);
  return gLargestArrayRequest;
}

}  // namespace

TEST(WireLengths, ForgedLargeBufferLengthTakesNoStorage) {
  EStatus status = eSuccess;
  std::size_t largest =
      largestRequestWhileReading<sti::LargeBuffer>({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, status);
  EXPECT_EQ(status, eFail);
  EXPECT_EQ(largest, 0u);
}

TEST(WireLengths, ForgedSmallBufferLengthTakesNoStorage) {
  EStatus status = eSuccess;
  std::size_t largest = largestRequestWhileReading<sti::Buffer>({0xFF, 0xFF, 1, 2}, status);
  EXPECT_EQ(status, eFail);
  EXPECT_EQ(largest, 0u);
}

TEST(WireLengths, PresentBytesTakeOnlyTheirRoundedSize) {
  EStatus status = eFail;
  std::size_t largest =
      largestRequestWhileReading<sti::LargeBuffer>({5, 0, 0, 0, 1, 2, 3, 4, 5}, status);
  EXPECT_EQ(status, eSuccess);
  EXPECT_EQ(largest, 8u);
}

// A link string costs work and memory in proportion to its text, whatever
// counts it declares.
TEST(WireLengths, LinkStringsTakeStorageInProportionToTheirText) {
  const std::size_t oneFullList = sizeof(FILE_INFO) * CFileLink::kMaxFileCount;
  std::string repeatedCounts;
  for (int i = 0; i < 2000; ++i) repeatedCounts += "tc=65536&";
  std::string alternatingCounts;
  for (int i = 0; i < 1000; ++i) alternatingCounts += "tc=65536&tc=1&";
  const struct {
    const char* name;
    std::string text;
    bool result;
    std::size_t files;
    std::size_t budget;
  } cases[] = {
      {"one count repeated", repeatedCounts, true, 65536, 2 * oneFullList},
      {"counts alternating", alternatingCounts, true, 1, 1 << 20},
      {"3,000,000 separators", "fn=" + std::string(3000000, '|'), false, 0, 8 << 20},
      {"3,000,000 delimiters", std::string(3000000, '&'), true, 1, 8 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFileLink link;
    gRequestedBytes = 0;
    EXPECT_EQ(c.result, link.FromString(c.text));
    const std::size_t requested = gRequestedBytes;
    EXPECT_LE(requested, c.budget + c.text.size() * 2);
    if (c.result) {
      EXPECT_EQ(c.files, link.m_Files.size());
    }
  }
}
