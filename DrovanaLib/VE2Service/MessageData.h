#pragma once

// The records a message-service connection hands to its hooks (codecs,
// verifier, processor, routing strategy): one for the connection, one for
// the message being handled. Both live on the connection's thread.

#include "VE2Service/MessageHeader.h"
#include "sti/SmartBuffer.h"

class CMsgSockHandler;
class CCommunicator;

// Write priority of a message buffer: 1 normal; 3 waits until the socket
// has taken the whole frame and takes the first default route.
enum EPriority : int { ePriorityNormal = 1, ePriorityWriteThrough = 3 };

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
