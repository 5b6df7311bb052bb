#pragma once

// The records a message-service connection hands to its hooks (codecs,
// verifier, processor, routing strategy): one for the connection, one for
// the message being handled. Both live on the connection's thread.

#include "VE2Service/MessageHeader.h"
#include "net/MessageSocketHandler.h"
#include "sti/SmartBuffer.h"

class CMsgSockHandler;
class CCommunicator;

// EPriority, the write priority of every buffer (the runtime's): 1 normal;
// 3 waits until the socket has taken the whole frame and takes the first
// default route.

typedef sti::BufferAllocatorBase<kMaxMessageSize> CMessageAllocator;

// The connection as the hooks see it.
struct CSocketData {
  CMsgAddr ownAddr;
  CMsgAddr peerAddr;
  CMsgSockHandler* handler = nullptr;
  CCommunicator* communicator = nullptr;
  CMessageAllocator* allocator = nullptr;
};

// One message while it is handled: its buffer and, once parsed, its header
// and a read cursor at the body.
struct CMessageData {
  CMessageBuffer* buffer = nullptr;
  CMessageHeader* header = nullptr;
  CMessageStream* stream = nullptr;
};
