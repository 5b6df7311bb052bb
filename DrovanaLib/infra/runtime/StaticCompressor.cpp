/*
 * Compresses messages against a fixed dictionary, replacing stretches of input by a length and a
 * dictionary position and coding the remaining bytes as literals. Init must succeed first: it
 * indexes the dictionary by a hash of four bytes and builds the two codes from symbol counts.
 * Compress then runs doCompress, which searches with findMatch and writes through the encode
 * methods, while Decompress reverses this through decodeMatch. Matches refer to the dictionary and
 * not to earlier input, so both ends need the same dictionary and the same counts.
 */
#include "sti/StaticCompressor.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>

#include "sti/CompressorCodes.h"
#include "sti/FileAssist.h"
#include "sti/NumToStr.h"

namespace sti {

namespace {

using namespace compressor_codes;

// The C library's additive feedback generator (the default rand state,
// degree 31, separation 3), reproduced so that the hash tables equal the
// draws after srand(seed) without touching the process's generator.
class CSeededDraws {
 public:
  explicit CSeededDraws(std::uint32_t seed) {
    // An all-zero state would produce nothing but zeros, since each step only adds entries.
    if (seed == 0) seed = 1;
    std::int32_t r[31];
    r[0] = static_cast<std::int32_t>(seed);
    for (int i = 1; i < 31; ++i) {
      // Computes 16807 * r mod 2147483647 without leaving 32 bits, using 2147483647 = 127773 *
      // 16807 + 2836. A previous word of 1223 gives hi 0, lo 1223 and the next word 20554961; a
      // negative difference is brought back into range by adding the modulus.
      const std::int32_t hi = r[i - 1] / 127773;
      const std::int32_t lo = r[i - 1] % 127773;
      std::int32_t word = 16807 * lo - 2836 * hi;
      if (word < 0) word += 2147483647;
      r[i] = word;
    }
    for (int i = 0; i < 31; ++i) m_state[i] = static_cast<std::uint32_t>(r[i]);
    m_front = 3;
    m_rear = 0;
    // The library's seeding discards the first 310 results.
    for (int i = 0; i < 310; ++i) step();
  }
  // The lowest bit is dropped, which leaves 31 bits and so a result that is not negative.
  int next() { return static_cast<int>(step() >> 1); }

 private:
  std::uint32_t step() {
    // The front entry holds the result of 31 steps ago and the rear entry that of 3 steps ago.
    // Their sum wraps modulo 2^32 and replaces the older one, so the two indexes must keep their
    // distance of 3 around the ring.
    m_state[m_front] += m_state[m_rear];
    const std::uint32_t value = m_state[m_front];
    m_front = (m_front + 1) % 31;
    m_rear = (m_rear + 1) % 31;
    return value;
  }
  std::uint32_t m_state[31];
  int m_front;
  int m_rear;
};

}  // namespace

CStaticCompressor::Hash::Hash() {
  CSeededDraws draws(1223);
  for (int i = 0; i < 256; ++i) {
    for (int t = 0; t < 4; ++t) {
      const unsigned int r1 = static_cast<unsigned int>(draws.next());
      const unsigned int r2 = static_cast<unsigned int>(draws.next());
      const unsigned int r3 = static_cast<unsigned int>(draws.next());
      const unsigned int r4 = static_cast<unsigned int>(draws.next());
      // Each byte of the entry is bits 4 to 11 of one draw; for r1 the shift by 24 pushes the
      // higher bits out. The order of draws and of the two loops fixes the tables, and another
      // order could select different matches and so change the compressed bytes. Decoding does not
      // use the hash.
      tables[t][i] = ((r1 >> 4) << 24) + (((r2 >> 4) & 0xFFu) << 16) + (((r3 >> 4) & 0xFFu) << 8) + ((r4 >> 4) & 0xFFu);
    }
  }
}

// Reads four bytes, so the caller must have that many left. The mask limits the result to 0
// through 2097151, and the position table needs a slot for each of these values.
unsigned int CStaticCompressor::Hash::calc(const unsigned char* data) const {
  return (tables[0][data[0]] ^ tables[1][data[1]] ^ tables[2][data[2]] ^ tables[3][data[3]]) & 0x1FFFFFu;
}

CStaticCompressor::CStaticCompressor() : m_dictionary(nullptr), m_uncompressed(0), m_compressed(0) {}

CStaticCompressor::~CStaticCompressor() { m_dictionary = nullptr; }

EStatus CStaticCompressor::Init(const std::string& dictionaryFile, const std::string& statisticsFile) {
  std::unique_ptr<unsigned char[]> dictionary(new (std::nothrow) unsigned char[kDictionarySize]);
  if (!dictionary) return eNoMemory;
  // A dictionary file that is short, or not named at all, leaves the remainder as zero bytes.
  std::memset(dictionary.get(), 0, kDictionarySize);

  if (!dictionaryFile.empty()) {
    FILE* file = CFileAssist::FileOpen(dictionaryFile, "r");
    if (file == nullptr) return eFileNotFound;
    // Pieces of up to 8191 characters; a pair of hex digits at each even
    // offset of a piece is one byte.
    char piece[8192];
    unsigned int filled = 0;
    while (filled < kDictionarySize && std::fgets(piece, sizeof(piece), file) != nullptr) {
      const size_t length = std::strlen(piece);
      for (size_t i = 0; i < length && filled < kDictionarySize; i += 2) {
        const int high = HexDigitValue(piece[i]);
        // Skips the whole pair, which is how a line end at an even offset passes without adding a
        // byte.
        if (high < 0) continue;
        const int low = i + 1 < length ? HexDigitValue(piece[i + 1]) : -1;
        // A high digit without a valid partner counts as a byte by itself: "4A7" followed by a
        // line end gives 74 and then 7.
        dictionary[filled++] = static_cast<unsigned char>(low < 0 ? high : high * 16 + low);
      }
    }
    std::fclose(file);
  }

  std::ifstream statistics(statisticsFile);
  if (!statistics) return eFileNotFound;
  std::unique_ptr<int[]> literalCounts(new int[kLiteralSymbols]);
  std::unique_ptr<int[]> positionCounts(new int[kPositionClasses]);
  for (int i = 0; i < kLiteralSymbols; ++i) literalCounts[i] = 6;
  for (int i = 0; i < kPositionClasses; ++i) positionCounts[i] = 6;
  // Declared sizes, then the counts; a short file leaves the rest at 6 and
  // surplus counts of a table are skipped.
  long declaredLiterals = 0;
  long declaredPositions = 0;
  if (statistics >> declaredLiterals >> declaredPositions) {
    for (long i = 0; i < declaredLiterals; ++i) {
      int value;
      if (!(statistics >> value)) break;
      if (i < kLiteralSymbols) literalCounts[i] = value;
    }
    for (long i = 0; i < declaredPositions; ++i) {
      int value;
      if (!(statistics >> value)) break;
      if (i < kPositionClasses) positionCounts[i] = value;
    }
  }

  // The members are replaced only after both files have been read, so a missing file leaves the
  // earlier tables in use. The object keeps ownership because the other Init stores only a pointer
  // to the dictionary.
  m_loadedDictionary = std::move(dictionary);
  m_literalStatistics = std::move(literalCounts);
  m_positionStatistics = std::move(positionCounts);
  return Init(m_loadedDictionary.get(), m_literalStatistics.get(), m_positionStatistics.get());
}

// The caller's dictionary is not copied and must outlive its use here. The position table is
// allocated before setHistory, which would otherwise return without filling it, and is reused by
// later calls. The counts have to be set before the codes are built from them.
EStatus CStaticCompressor::Init(unsigned char* dictionary, int* literalCounts, int* positionCounts) {
  if (dictionary == nullptr) return eInvalidParam;
  if (!m_positionTable) {
    m_positionTable.reset(new (std::nothrow) unsigned int[kPositionSlots]);
    if (!m_positionTable) return eNoMemory;
  }
  setHistory(dictionary);
  m_literals.setStatistics(literalCounts);
  m_positions.setStatistics(positionCounts);
  m_literals.build(true);
  m_positions.build(true);
  return eSuccess;
}

void CStaticCompressor::setHistory(unsigned char* dictionary) {
  m_dictionary = dictionary;
  if (!m_positionTable || dictionary == nullptr) return;
  for (unsigned int i = 0; i < kPositionSlots; ++i) m_positionTable[i] = kEmptySlot;
  // Each slot keeps the first position with its hash.
  for (unsigned int i = 0; i < kDictionarySize - 4; ++i) {
    // The loop stops short of the end so that the four bytes hashed at each position lie inside
    // the dictionary.
    unsigned int& slot = m_positionTable[calcHash(dictionary + i)];
    if (slot == kEmptySlot) slot = i;
  }
}

// Looks up the single candidate stored for the hash of the next four bytes. Different bytes can
// share a hash, so success may still come with a length of 0 or another length too short to use;
// callers judge by length, not by the status.
EStatus CStaticCompressor::findMatch(const unsigned char* data, int available, int& length,
                                     unsigned int& position) const {
  length = 0;
  position = m_positionTable[calcHash(data)];
  // An empty slot is recognised by a value above any dictionary position, which kEmptySlot has to
  // keep.
  if (position > kDictionarySize) return eNotFound;
  length = calcMatchSize(data, available, position);
  // Lengths above 63 have no code; such a match is cut to the shortest.
  if (length >= 64) length = kMinMatch;
  return eSuccess;
}

int CStaticCompressor::calcMatchSize(const unsigned char* data, int available, unsigned int position) const {
  int count = 0;
  while (count < available && position + static_cast<unsigned int>(count) < kDictionarySize &&
         data[count] == m_dictionary[position + static_cast<unsigned int>(count)])
    ++count;
  return count;
}

// On entry outputLength is the capacity of output, on return the bytes written, or 0 after a
// failure. Even empty input needs room, because an end symbol is written. The totals behind
// getCompressionRatio grow only on success.
EStatus CStaticCompressor::Compress(const unsigned char* input, int inputLength, unsigned char* output,
                                    int& outputLength) const {
  const int capacity = outputLength;
  outputLength = 0;
  if (!m_positionTable || m_dictionary == nullptr) return eFail;
  if (inputLength < 0 || (input == nullptr && inputLength > 0)) return eInvalidParam;
  if (capacity <= 0 || output == nullptr) return eOutOfBounds;
  CBitStream stream(output, capacity, false);
  const EStatus status = doCompress(input, inputLength, &stream);
  if (status != eSuccess) return status;
  outputLength = stream.getByteLength();
  m_uncompressed += static_cast<unsigned long long>(inputLength);
  m_compressed += static_cast<unsigned long long>(outputLength);
  return eSuccess;
}

// Runs the same parse as Compress but without a stream, so the symbols chosen match those of a
// real compression. The byte totals are left alone.
void CStaticCompressor::UpdateStats(const unsigned char* data, int length) const {
  if (!m_positionTable || m_dictionary == nullptr || data == nullptr || length <= 0) return;
  doCompress(data, length, nullptr);
}

// Greedy parse with one byte of lookahead. If the match at p has length 5 and the one at p + 1 has
// length 9, the byte at p goes out as a literal and the longer match follows. On equal lengths the
// earlier match is kept.
EStatus CStaticCompressor::doCompress(const unsigned char* input, int length, CBitStream* stream) const {
  int p = 0;
  while (p < length) {
    int matchLength = 0;
    unsigned int matchPosition = 0;
    if (length - p >= kMinMatch) findMatch(input + p, length - p, matchLength, matchPosition);
    if (matchLength >= kMinMatch) {
      // The second search starts one byte later and needs a full minimum match of input there too.
      if (length - p >= kMinMatch + 1) {
        int nextLength = 0;
        unsigned int nextPosition = 0;
        findMatch(input + p + 1, length - p - 1, nextLength, nextPosition);
        // A next match cut down to kMinMatch by findMatch cannot win here, since matchLength is
        // already at least that.
        if (matchLength < nextLength) {
          const EStatus status = encodeSymbol(input[p], stream);
          if (status != eSuccess) return status;
          ++p;
          matchLength = nextLength;
          matchPosition = nextPosition;
        }
      }
      const EStatus status = encodeMatch(matchLength, matchPosition, stream);
      if (status != eSuccess) return status;
      p += matchLength;
    } else {
      const EStatus status = encodeSymbol(input[p], stream);
      if (status != eSuccess) return status;
      ++p;
    }
  }
  return encodeSymbol(kEndOfMessage, stream);
}

EStatus CStaticCompressor::encodeSymbol(int symbol, CBitStream* stream) const {
  return EncodeOrCount(m_literals, symbol, stream);
}

// The length goes first and the position second; decodeMatch relies on this, reading the position
// once the length is known.
EStatus CStaticCompressor::encodeMatch(int length, unsigned int position, CBitStream* stream) const {
  const EStatus status = encodeLength(length, stream);
  if (status != eSuccess) return status;
  return encodePosition(position, stream);
}

// Lengths are coded with m_literals, the table that also serves plain bytes and the end symbol;
// only positions use m_positions.
EStatus CStaticCompressor::encodeLength(int length, CBitStream* stream) const {
  return EncodeMatchLength(m_literals, length, stream);
}

EStatus CStaticCompressor::encodePosition(unsigned int position, CBitStream* stream) const {
  return EncodeBitCounted(m_positions, position, stream);
}

// As in Compress, outputLength carries the capacity in and the size out. A negative capacity
// counts as 0, and a null output is accepted only then. After a failure the size is 0, though
// output may already hold part of the message.
EStatus CStaticCompressor::Decompress(unsigned char* input, int inputLength, unsigned char* output,
                                      int& outputLength) const {
  const int capacity = outputLength < 0 ? 0 : outputLength;
  outputLength = 0;
  if (!m_positionTable || m_dictionary == nullptr) return eFail;
  if (inputLength < 0 || (input == nullptr && inputLength > 0)) return eInvalidParam;
  if (output == nullptr && capacity > 0) return eInvalidParam;
  CBitStream stream(input, inputLength, true);
  int produced = 0;
  const EStatus status = doDecompress(stream, output, capacity, produced);
  if (status != eSuccess) return status;
  outputLength = produced;
  return eSuccess;
}

long CStaticCompressor::decodePosition(CBitStream& stream) const { return DecodeBitCounted(m_positions, stream); }

// Copies length bytes from the dictionary to output. It does not know the capacity, so its caller
// must have made sure of the room.
EStatus CStaticCompressor::decodeMatch(int length, CBitStream& stream, unsigned char* output) const {
  const long position = decodePosition(stream);
  if (position < 0) return eOutOfBounds;
  // The position comes from the input, so the end of the range is checked before copying; a match
  // may end exactly at the dictionary's end.
  if (static_cast<unsigned long>(position) + static_cast<unsigned long>(length) > kDictionarySize)
    return eOutOfBounds;
  std::memcpy(output, m_dictionary + position, static_cast<size_t>(length));
  return eSuccess;
}

EStatus CStaticCompressor::doDecompress(CBitStream& stream, unsigned char* output, int capacity,
                                        int& produced) const {
  return DecodeMessage(
      m_literals, stream, output, capacity, produced, [](unsigned char) {},
      [this, &stream](int length, unsigned char* at) { return decodeMatch(length, stream, at); });
}

void CStaticCompressor::GetState(int*& literalCounts, int& literalSymbols, int*& positionCounts,
                                 int& positionClasses) const {
  m_literals.getStatistics(literalSymbols, literalCounts);
  m_positions.getStatistics(positionClasses, positionCounts);
}

unsigned short CStaticCompressor::getCompressionRatio() const {
  if (m_uncompressed == 0) return 0;
  // A result larger than its input gives a negative saving; it is shown
  // as 0 rather than wrapping.
  if (m_compressed >= m_uncompressed) return 0;
  // Thousandths saved over all successful Compress calls: 1000 bytes reduced to 400 give 600.
  return static_cast<unsigned short>((m_uncompressed - m_compressed) * 1000 / m_uncompressed);
}

}  // namespace sti
