// Member lists as they arrive in datagrams and frames: a record with a
// member of every kind the wire carries.
#include <cstdint>
#include <string>

#include "sti/Address.h"
#include "sti/MemberList.h"
#include "sti/SmartBuffer.h"

namespace {

enum class EKind : unsigned short { eFirst = 0, eLast = 9 };

struct Entry {
  sti::CIPAddress IP;
  sti::CIPPort PortNo;
  std::string label;
  STI_SERIALIZABLE(Entry, IP, PortNo, label)
};

struct Record {
  unsigned char small = 0;
  unsigned short word = 0;
  unsigned long long wide = 0;
  bool flag = false;
  EKind kind = EKind::eFirst;
  std::string text;
  sti::arrayx<unsigned char, 16> id;
  sti::vector<unsigned int> numbers;
  sti::vector<std::string> names;
  sti::Buffer buffer;
  sti::LargeBuffer large;
  sti::CFullIPAddress peer;
  sti::CPtr<sti::vector<Entry> > entries;
  STI_SERIALIZABLE(Record, small, word, wide, flag, kind, text, id, numbers, names, buffer, large,
                   peer, entries)
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  typedef sti::CSmartBuffer<66564> Frame;
  static Frame frame;
  frame.reset();
  if (frame.setAt(0, data, size) != eSuccess) return 0;
  sti::CSmartBufferStream<66564> stream(&frame, sti::eStreamRead, 0);
  Record record;
  if (record.Read(stream) == eSuccess) {
    // What was read must be written again.
    static Frame out;
    out.reset();
    sti::CSmartBufferStream<66564> writer(&out, sti::eStreamWrite, 0);
    record.Write(writer);
  }
  return 0;
}
