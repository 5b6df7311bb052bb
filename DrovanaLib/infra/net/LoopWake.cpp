#include "net/LoopWake.h"

#include "net/Dispatcher.h"
#include "net/SockEventHandler.h"

namespace sti {

// Drains the reading end: the bytes only end the wait.
class CLoopWake::CReader : public CSocketEventHandler<CPipe> {
 public:
  EStatus HandleInput(CPipe* pipe) override {
    unsigned char bytes[64];
    unsigned long count = 0;
    EStatus st = eSuccess;
    do {
      st = pipe->Read(sizeof bytes, bytes, count);
    } while (st == eSuccess && count == sizeof bytes);
    return st == eTryLater ? eSuccess : st;
  }
  EStatus HandleOutput(CPipe*) override { return eNoMoreData; }
  EStatus notifySocketDeleted(CPipe* pipe) override {
    if (pipe) pipe->Close();
    return CSocketEventHandler<CPipe>::notifySocketDeleted(pipe);  // deletes this
  }
};

CLoopWake::CLoopWake() {
  CPipe* writeEnd = nullptr;
  CPipe* readEnd = nullptr;
  if (CPipe::CreatePair(&writeEnd, &readEnd) != eSuccess) return;
  m_writeEnd.reset(writeEnd);
  m_readEnd.reset(readEnd);
  // A full pipe already holds a wake: the write may fail then.
  m_writeEnd->SetNonblocking();
}

CLoopWake::~CLoopWake() {
  if (m_readEnd) m_readEnd->Close();
  if (m_writeEnd) m_writeEnd->Close();
}

EStatus CLoopWake::Attach() {
  if (!m_readEnd) return eNoMemory;
  std::unique_ptr<CReader> reader(new (std::nothrow) CReader());
  if (!reader) return eNoMemory;
  EStatus st = Dispatcher()->RegisterSocket(m_readEnd.get(), reader.get(), CDispatcher::eRead);
  if (st != eSuccess) return st;
  m_readEnd.release();
  reader.release();  // deleted with the reading end by the dispatcher
  return eSuccess;
}

void CLoopWake::Wake() {
  if (!m_writeEnd) return;
  const unsigned char byte = 1;
  unsigned long count = 0;
  m_writeEnd->Write(1, &byte, count);
}

}  // namespace sti
