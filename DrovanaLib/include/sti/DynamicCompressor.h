#pragma once

#include "sti/BitStream.h"
#include "sti/HuffmanEncoder.h"
#include "sti/ModInt.h"
#include "sti/Status.h"

namespace sti {

// Compresses the messages of one direction of one connection (LZ77 against
// a 4096-byte history plus two adaptive Huffman codes), or decompresses such
// a sequence at the other end. History and code statistics carry over from
// message to message, so both ends must see every message in order, starting
// from the same initial counts. A message that fails (too little room, bad
// input) leaves the object exactly as it was before that message. Owned and
// used by one thread; no lock.
class CDynamicCompressor {
 public:
  static constexpr int kLiteralSymbols = 274;
  static constexpr int kDistanceClasses = 13;

  // Positions in the history, kept modulo 16384.
  struct __HistoryMod__ {
    static constexpr unsigned long value = 16384;
  };

  // The last 4096 bytes seen, and for each 10-bit hash of four bytes the
  // most recent place those four bytes started.
  class CHistoryBuffer {
   public:
    typedef sti::ModInt<__HistoryMod__, unsigned short> Position;
    static constexpr int kSize = 4096;
    static constexpr int kHashHeads = 1024;
    static const unsigned int hash_array[4][256];

    CHistoryBuffer();
    void Init();
    void Init(const unsigned char* data, unsigned long length);
    void InitHash() {}
    void append(unsigned char byte);
    void append(const unsigned char* data, unsigned long length);
    // eSuccess with the candidate's length and distance; eNotFound (length 0)
    // when no recent candidate exists. `data` holds at least 4 bytes.
    EStatus findMatch(const unsigned char* data, int available, int& length, int& distance) const;
    int calcMatchSize(const unsigned char* data, int maximum, Position head) const;
    // Copies `length` bytes starting `distance` back (ring semantics) to
    // output; appends nothing.
    void decodeMatch(int distance, int length, unsigned char* output) const;
    unsigned int calcHash(Position position) const;
    static unsigned int calcHash(const unsigned char* data);

    Position position() const { return m_position; }

   private:
    Position m_position;
    unsigned char m_ring[kSize];
    Position m_heads[kHashHeads];
  };

  CDynamicCompressor();
  virtual ~CDynamicCompressor();

  // Every count 6; codes rebuilt before the next message.
  EStatus Init();
  // Loads 274 and 13 initial counts (null: 6 for every symbol).
  EStatus Init(const int* literalCounts, const int* distanceCounts);
  // Primes history and counts with sample data.
  EStatus Init(unsigned char* sample, unsigned long length, const int* literalCounts,
               const int* distanceCounts);

  // outputLength: the room on entry, the bytes written on return (0 on
  // failure). eOutOfBounds when the result does not fit.
  EStatus Compress(const unsigned char* input, int inputLength, unsigned char* output, int& outputLength);
  // outputLength: the room on entry, the bytes produced on return (0 on
  // failure). eOutOfBounds for a stream that runs out of bits or yields
  // more than the room.
  EStatus Decompress(const unsigned char* input, int inputLength, unsigned char* output, int& outputLength);

  void GetState(int*& literalCounts, int& literalSymbols, int*& distanceCounts, int& distanceClasses);
  void getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const;

 private:
  // What a message may change; restored when the message fails.
  struct Snapshot {
    CHistoryBuffer history;
    int literalCounts[kLiteralSymbols];
    int distanceCounts[kDistanceClasses];
    unsigned long long bytesSinceRebuild;
  };

  void takeSnapshot();
  void restoreSnapshot();
  void rebuildIfDue(bool forDecoding);

  EStatus doCompress(const unsigned char* input, int length, CBitStream* stream);
  EStatus doDecompress(CBitStream& stream, unsigned char* output, int capacity, int& produced);
  EStatus encodeSymbol(int symbol, CBitStream* stream);
  EStatus encodeMatch(int length, int distance, CBitStream* stream);
  EStatus encodeLength(int length, CBitStream* stream);
  EStatus encodePosition(int distance, CBitStream* stream);
  EStatus decodeMatch(int length, CBitStream& stream, unsigned char* output);
  int decodePosition(CBitStream& stream);

  CHuffmanEncoder<kLiteralSymbols> m_literals;
  CHuffmanEncoder<kDistanceClasses> m_distances;
  unsigned long long m_uncompressed;
  unsigned long long m_compressed;
  CHistoryBuffer m_history;
  unsigned long long m_bytesSinceRebuild;
  Snapshot m_saved;
};

}  // namespace sti
