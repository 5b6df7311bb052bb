#pragma once

// The symbols both compressors write: literal-table symbols 0..255 are
// bytes, 256 ends a message, 257..273 start a match; a match position or
// distance follows as its bit count (a symbol of its own table) and then
// those bits. One definition keeps the two stream formats from drifting
// apart. Stateless; any thread.

#include "sti/BitStream.h"
#include "sti/HuffmanEncoder.h"
#include "sti/Status.h"

namespace sti {
namespace compressor_codes {

constexpr int kMinMatch = 5;
constexpr int kEndOfMessage = 256;
// Followed by the length in kLongLengthBits bits.
constexpr int kLongLength = 257;
constexpr int kLongLengthBits = 6;
// Lengths up to kLongestShortLength are the symbol length + kShortLengthBase.
constexpr int kLongestShortLength = 20;
constexpr int kShortLengthBase = 253;

// The bits value needs; 0 for 0.
inline int SignificantBits(unsigned int value) {
  int bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

// Writes the symbol's code; a null stream only counts the symbol (a run
// that gathers statistics).
template <int N>
EStatus EncodeOrCount(CHuffmanEncoder<N>& code, int symbol, CBitStream* stream) {
  if (stream == nullptr) {
    code.addOccurrence(symbol);
    return eSuccess;
  }
  return code.encodeSymbol(symbol, *stream);
}

template <int N>
EStatus EncodeMatchLength(CHuffmanEncoder<N>& literals, int length, CBitStream* stream) {
  if (length <= kLongestShortLength) return EncodeOrCount(literals, length + kShortLengthBase, stream);
  const EStatus status = EncodeOrCount(literals, kLongLength, stream);
  if (status != eSuccess || stream == nullptr) return status;
  return stream->putNum(static_cast<unsigned long long>(length), kLongLengthBits);
}

// The length a match symbol starts; -1 when the input ends first.
inline int DecodeMatchLength(int symbol, CBitStream& stream) {
  if (symbol != kLongLength) return symbol - kShortLengthBase;
  const int length = static_cast<int>(stream.getNum(kLongLengthBits));
  return stream.exhausted() ? -1 : length;
}

// value as its bit count, a symbol of `classes`, then those bits.
template <int N>
EStatus EncodeBitCounted(CHuffmanEncoder<N>& classes, unsigned int value, CBitStream* stream) {
  const int bits = SignificantBits(value);
  const EStatus status = EncodeOrCount(classes, bits, stream);
  if (status != eSuccess || bits == 0 || stream == nullptr) return status;
  return stream->putNum(value, bits);
}

// The value EncodeBitCounted wrote; -1 when the input ends first.
template <int N>
long DecodeBitCounted(CHuffmanEncoder<N>& classes, CBitStream& stream) {
  const int bits = classes.decodeSymbol(stream);
  if (bits < 0) return -1;
  const unsigned long value = bits > 0 ? static_cast<unsigned long>(stream.getNum(bits)) : 0ul;
  if (stream.exhausted()) return -1;
  return static_cast<long>(value);
}

// Decodes one message into `output` (room for `capacity` bytes) up to its
// end symbol; `produced` counts the bytes written. `takeLiteral(byte)` sees
// each literal after it is written; `decodeMatch(length, at)` writes a
// match of `length` bytes at `at`. eOutOfBounds when the input ends early or
// the message would not fit.
template <int N, class TakeLiteral, class DecodeMatch>
EStatus DecodeMessage(CHuffmanEncoder<N>& literals, CBitStream& stream, unsigned char* output, int capacity,
                      int& produced, TakeLiteral takeLiteral, DecodeMatch decodeMatch) {
  produced = 0;
  for (;;) {
    const int symbol = literals.decodeSymbol(stream);
    if (symbol < 0) return eOutOfBounds;
    if (symbol == kEndOfMessage) return eSuccess;
    if (symbol < 256) {
      if (produced + 1 > capacity) return eOutOfBounds;
      output[produced] = static_cast<unsigned char>(symbol);
      takeLiteral(output[produced]);
      ++produced;
      continue;
    }
    const int length = DecodeMatchLength(symbol, stream);
    if (length < 0 || length > capacity - produced) return eOutOfBounds;
    const EStatus status = decodeMatch(length, output + produced);
    if (status != eSuccess) return status;
    produced += length;
  }
}

}  // namespace compressor_codes
}  // namespace sti
