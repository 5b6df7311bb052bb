#pragma once

#include <cstring>

#include "sti/BitStream.h"
#include "sti/Status.h"

namespace sti {

// Adaptive Huffman code over an alphabet of N symbols, shared by the dynamic
// and the static compressor. The tree is built from occurrence counts by a
// fixed procedure (stable sort of the counts, sentinel weights for missing
// leaves and unmade nodes), so two ends that hold equal counts build equal
// codes; that is what keeps a compressed stream decodable. Used by the one
// thread that owns its compressor.
template <int N>
class CHuffmanEncoder {
 public:
  static constexpr int kSymbols = N;
  static constexpr int kRoot = 2 * N;

  CHuffmanEncoder() {
    for (int i = 0; i < N; ++i) m_counts[i] = 0;
    std::memset(m_nodes, 0xFF, sizeof(m_nodes));
    std::memset(m_codes, 0, sizeof(m_codes));
    std::memset(m_direct, 0, sizeof(m_direct));
  }

  // Loads N counts; a null table gives 6 for every symbol.
  void setStatistics(const int* counts) {
    for (int i = 0; i < N; ++i) {
      const int count = counts != nullptr ? counts[i] : 6;
      // Counts are occurrence numbers; a negative one would break the
      // weight order the tree relies on.
      m_counts[i] = count < 0 ? 0 : count;
    }
  }

  void getStatistics(int& size, int*& counts) {
    size = N;
    counts = m_counts;
  }
  const int* counts() const { return m_counts; }

  // Builds the codes from the current counts, and the decode table when the
  // code is to be read.
  void build(bool forDecoding) {
    // The tree needs every count below 2^24, every weight sum below 2^28 + 1
    // and every code within 32 bits. Long-lived streams could pass these
    // limits; both ends then halve their counts the same way before
    // building, which keeps them in step.
    for (int attempt = 0;; ++attempt) {
      if (attempt >= 64) {
        for (int i = 0; i < N; ++i) m_counts[i] = 1;
      } else if (countsOverLimit()) {
        halveCounts();
        continue;
      }
      buildTree();
      m_maxDepth = 0;
      generateCodes(kRoot, 0, 0);
      if (m_maxDepth <= 32) break;
      halveCounts();
    }
    if (forDecoding) buildDirectDecodeArray();
  }

  // Writes the symbol's code, then counts it.
  EStatus encodeSymbol(int symbol, CBitStream& stream) {
    if (symbol < 0 || symbol >= N) return eInvalidParam;
    const EStatus status = stream.putNum(m_codes[symbol][0], static_cast<int>(m_codes[symbol][1]));
    if (status != eSuccess) return status;
    addOccurrence(symbol);
    return eSuccess;
  }

  // The next symbol, counted; -1 when its code does not end within the
  // input.
  int decodeSymbol(CBitStream& stream) {
    const unsigned int index = static_cast<unsigned int>(stream.getNum(8));
    const int entry = m_direct[index];
    const int item = entry >> 5;
    const int tag = entry & 31;
    int symbol;
    if (tag == 9) {
      int node = item;
      while (node > N) node = stream.getBit() ? m_nodes[node][0] : m_nodes[node][1];
      symbol = node;
    } else {
      stream.returnBits(tag);
      symbol = item;
    }
    if (stream.exhausted() || symbol < 0 || symbol >= N) return -1;
    addOccurrence(symbol);
    return symbol;
  }

  void addOccurrence(int symbol) {
    if (symbol >= 0 && symbol < N) ++m_counts[symbol];
  }

  unsigned int codeOf(int symbol) const { return m_codes[symbol][0]; }
  unsigned int lengthOf(int symbol) const { return m_codes[symbol][1]; }

  // Merges leaves and nodes in weight order into the tree rooted at 2N.
  void buildTree() {
    // One spare entry past the root on each side: the comparisons may look
    // one place beyond what they take.
    int weights[2 * N + 2];
    unsigned int symbols[N + 2];
    for (int i = 0; i < N; ++i) {
      weights[i] = m_counts[i];
      symbols[i] = static_cast<unsigned int>(i);
    }
    symbols[N] = symbols[N + 1] = static_cast<unsigned int>(N);  // never a node
    weights[N] = 268435457;      // leaves that do not exist lose every comparison
    weights[N + 1] = 268435458;
    for (int i = N + 2; i <= 2 * N + 1; ++i) weights[i] = 16777216;  // nodes not yet made
    sortStats(weights, symbols, N);

    int r = 0;
    int s = N + 2;
    for (int k = N + 2; k <= 2 * N; ++k) {
      if (weights[r + 1] < weights[s]) {
        m_nodes[k][1] = static_cast<int>(symbols[r]);
        m_nodes[k][0] = static_cast<int>(symbols[r + 1]);
        weights[k] = weights[r] + weights[r + 1];
        r += 2;
      } else if (weights[s + 1] < weights[r]) {
        m_nodes[k][1] = s;
        m_nodes[k][0] = s + 1;
        weights[k] = weights[s] + weights[s + 1];
        s += 2;
      } else {
        m_nodes[k][1] = static_cast<int>(symbols[r]);
        m_nodes[k][0] = s;
        weights[k] = weights[r] + weights[s];
        r += 1;
        s += 1;
      }
    }
  }

  // Code bits are chosen from the root down: bit d is the branch taken at
  // depth d.
  void generateCodes(int node, unsigned int code, int depth) {
    if (node < N) {
      m_codes[node][0] = code;
      m_codes[node][1] = static_cast<unsigned int>(depth);
      if (depth > m_maxDepth) m_maxDepth = depth;
      return;
    }
    if (node <= N + 1 || node > 2 * N) return;
    const unsigned int bit = depth < 32 ? (1u << depth) : 0u;
    generateCodes(m_nodes[node][0], code | bit, depth + 1);
    generateCodes(m_nodes[node][1], code, depth + 1);
  }

  // Entry = item * 32 + tag: tag 1..8 a symbol whose code is 8 - tag bits
  // shorter than the 8 bits looked at; tag 9 a node to walk on from.
  void buildDirectDecodeArray() {
    for (int symbol = 0; symbol < N; ++symbol) {
      const unsigned int length = m_codes[symbol][1];
      const unsigned int code = m_codes[symbol][0];
      if (length <= 7) {
        const int tag = 8 - static_cast<int>(length);
        for (unsigned int high = 0; high < (256u >> length); ++high)
          m_direct[(code | (high << length)) & 0xFF] = symbol * 32 + tag;
      } else {
        const unsigned int index = code & 0xFF;
        int node = kRoot;
        for (int b = 0; b < 8 && node > N; ++b)
          node = ((index >> b) & 1u) ? m_nodes[node][0] : m_nodes[node][1];
        m_direct[index] = node * 32 + 9;
      }
    }
  }

  // Ascending by weight; equal weights keep their order (passes over
  // adjacent pairs that swap only when the right one is strictly smaller).
  static void sortStats(int* weights, unsigned int* symbols, int count) {
    bool swapped = true;
    while (swapped) {
      swapped = false;
      for (int i = 0; i + 1 < count; ++i) {
        if (weights[i + 1] < weights[i]) {
          const int w = weights[i];
          weights[i] = weights[i + 1];
          weights[i + 1] = w;
          const unsigned int sym = symbols[i];
          symbols[i] = symbols[i + 1];
          symbols[i + 1] = sym;
          swapped = true;
        }
      }
    }
  }

 private:
  bool countsOverLimit() const {
    long long sum = 0;
    for (int i = 0; i < N; ++i) {
      if (m_counts[i] >= 16777216) return true;
      sum += m_counts[i];
    }
    return sum >= 268435456LL;
  }

  void halveCounts() {
    for (int i = 0; i < N; ++i) {
      const int half = (m_counts[i] + 1) / 2;
      m_counts[i] = half < 1 ? 1 : half;
    }
  }

  int m_counts[N];
  // [node][0]: child on a 1 bit; [node][1]: child on a 0 bit.
  int m_nodes[2 * N + 1][2];
  // [symbol][0]: code bits; [symbol][1]: length in bits.
  unsigned int m_codes[N][2];
  int m_direct[256];
  int m_maxDepth = 0;
};

}  // namespace sti
