// A transfer's ".ddt" file as found on disk.
#include <cstdint>

#include "FileTransfer/TransferDynamicData.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file("transfer.ddt");
  CTransferDynamicData dynamicData(file.write(data, size), 65536);
  dynamicData.pause();
  dynamicData.approved();
  return 0;
}
