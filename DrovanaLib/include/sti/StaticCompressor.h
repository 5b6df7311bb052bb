#pragma once

#include <memory>
#include <string>

#include "sti/BitStream.h"
#include "sti/HuffmanEncoder.h"
#include "sti/Status.h"

namespace sti {

// Compresses independent messages against a fixed 4 MiB dictionary that both
// ends load alike, with Huffman codes built once from a statistics file.
// Nothing carries over between messages, so they decode in any order; the
// symbol counts still grow and GetState shows them. After Init, used by one
// thread at a time (the const operations update those counts).
class CStaticCompressor {
 public:
  static constexpr unsigned int kDictionarySize = 4194304;
  static constexpr unsigned int kPositionSlots = 1u << 21;
  static constexpr unsigned int kEmptySlot = 0xFFFFFFFFu;
  static constexpr int kLiteralSymbols = 274;
  static constexpr int kPositionClasses = 23;

  // Four tables of pseudo-random values for a 21-bit hash of four bytes.
  // They are the draws of the C library generator seeded with 1223, taken
  // from a private copy of that generator so that building a compressor
  // leaves the process-wide one alone.
  class Hash {
   public:
    Hash();
    unsigned int calc(const unsigned char* data) const;
    unsigned int tables[4][256];
  };

  CStaticCompressor();
  virtual ~CStaticCompressor();
  CStaticCompressor(const CStaticCompressor&) = delete;
  CStaticCompressor& operator=(const CStaticCompressor&) = delete;

  // Reads the dictionary (hex text; an empty name leaves it all zeros) and
  // the statistics file, then initialises from memory. eFileNotFound when a
  // named file cannot be opened; missing counts in the statistics file
  // count as 6.
  EStatus Init(const std::string& dictionaryFile, const std::string& statisticsFile);
  // Uses the caller's 4 MiB dictionary (kept, not copied); null count tables
  // give 6 for every symbol.
  EStatus Init(unsigned char* dictionary, int* literalCounts, int* positionCounts);
  void setHistory(unsigned char* dictionary);

  // outputLength: room on entry, bytes written on return (0 on failure).
  EStatus Compress(const unsigned char* input, int inputLength, unsigned char* output, int& outputLength) const;
  EStatus Decompress(unsigned char* input, int inputLength, unsigned char* output, int& outputLength) const;
  // Runs the compression steps and only counts the symbols.
  void UpdateStats(const unsigned char* data, int length) const;
  void GetState(int*& literalCounts, int& literalSymbols, int*& positionCounts, int& positionClasses) const;
  // The saving in tenths of a percent; 0 before anything was compressed.
  unsigned short getCompressionRatio() const;

 private:
  unsigned int calcHash(const unsigned char* data) const { return m_hash.calc(data); }
  EStatus findMatch(const unsigned char* data, int available, int& length, unsigned int& position) const;
  int calcMatchSize(const unsigned char* data, int available, unsigned int position) const;
  EStatus doCompress(const unsigned char* input, int length, CBitStream* stream) const;
  EStatus doDecompress(CBitStream& stream, unsigned char* output, int capacity, int& produced) const;
  EStatus encodeSymbol(int symbol, CBitStream* stream) const;
  EStatus encodeMatch(int length, unsigned int position, CBitStream* stream) const;
  EStatus encodeLength(int length, CBitStream* stream) const;
  EStatus encodePosition(unsigned int position, CBitStream* stream) const;
  EStatus decodeMatch(int length, CBitStream& stream, unsigned char* output) const;
  long decodePosition(CBitStream& stream) const;

  Hash m_hash;
  mutable CHuffmanEncoder<kLiteralSymbols> m_literals;
  mutable CHuffmanEncoder<kPositionClasses> m_positions;
  std::unique_ptr<unsigned int[]> m_positionTable;
  const unsigned char* m_dictionary;
  mutable unsigned long long m_uncompressed;
  mutable unsigned long long m_compressed;
  std::unique_ptr<unsigned char[]> m_loadedDictionary;
  std::unique_ptr<int[]> m_literalStatistics;
  std::unique_ptr<int[]> m_positionStatistics;
};

}  // namespace sti
