#pragma once

#include "Ant/AntTypes.h"
#include "sti/SmartBuffer.h"

// The buffer types every part of the Ant transport passes datagrams in.
typedef sti::CSmartBuffer<kAntPacketSize> TAntPacket;
typedef sti::CSmartBufferStream<kAntPacketSize> TAntStream;
typedef sti::BufferAllocatorBase<kAntPacketSize> TAntPacketAllocator;
