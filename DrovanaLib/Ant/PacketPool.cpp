#include "Ant/PacketPool.h"

#include <new>

#include "sti/Mutex.h"
#include "sti/Singleton.h"

CPacketPool* CPacketPool::instance() {
  return sti::CSingleton<CPacketPool, sti::CMutex, 1120u>::Instance();
}

EStatus CPacketPool::Init(unsigned long) { return eSuccess; }

EStatus CPacketPool::doAllocate(TAntPacket** buffer) {
  *buffer = new (std::nothrow) TAntPacket;
  return *buffer ? eSuccess : eNoMemory;
}

EStatus CPacketPool::doFree(TAntPacket* buffer) {
  delete buffer;
  return eSuccess;
}
