// ".packages.idx" as found on disk; the ids it leaves must never be handed
// out again.
#include <cstdint>

#include "FileTransfer/TransferIndex.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file("packages.idx");
  CTransferIndex::TIndexMap map;
  CTransferIndex::ResetIDCounter();
  CTransferIndex::File2Map(file.write(data, size), map);
  for (int i = 0; i < 3; ++i) {
    const unsigned long id = CTransferIndex::NextID();
    if (id != 0 && (map.count(id) != 0 || !CTransferIndex::IsValidID(id))) __builtin_trap();
  }
  return 0;
}
