#pragma once

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "net/PoolAllocator.h"
#include "sti/Mutex.h"
#include "sti/Status.h"

namespace sti {

// One entry of CHeap: a stable slot id and the item.
template <class T>
class THeapNode {
 public:
  THeapNode() = default;
  THeapNode(int index, const T& item) : m_index(index), m_item(item) {}
  void set(int index, const T& item) {
    m_index = index;
    m_item = item;
  }
  int getIndex() const { return m_index; }
  T& getItem() { return m_item; }
  const T& getItem() const { return m_item; }

 private:
  int m_index = -1;
  T m_item{};
};

// Indexed binary min-heap. Every node keeps a slot id for its whole life in
// the heap, so an item is found in O(1) through the position table; nodes
// live in a pool and never move, so a pointer to an item stays valid until
// its node is removed. Only the thread that owns the heap touches it.
template <class T, class Compare = std::less<T>>
class CHeap {
 public:
  CHeap() = default;
  CHeap(const CHeap&) = delete;
  CHeap& operator=(const CHeap&) = delete;

  ~CHeap() {
    for (int i = 0; i < m_count; ++i) m_pool.Free(m_nodes[i]);
    m_count = 0;
    std::free(m_nodes);
    std::free(m_positions);
  }

  EStatus Init(int maxCount) {
    if (m_nodes) return eSuccess;
    m_maxCount = maxCount;
    m_tableSize = 16;
    m_nodes = static_cast<Node**>(std::calloc(static_cast<size_t>(m_tableSize), sizeof(Node*)));
    m_positions = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(m_tableSize)));
    if (!m_nodes || !m_positions) {
      std::free(m_nodes);
      std::free(m_positions);
      m_nodes = nullptr;
      m_positions = nullptr;
      m_tableSize = 0;
      return eNoMemory;
    }
    for (int i = 0; i < m_tableSize; ++i) m_positions[i] = -1;
    return m_pool.Init(16, static_cast<unsigned long>(maxCount));
  }

  EStatus insert(const T& item, int& id) {
    id = -1;
    if (!m_nodes) return eInternalError;
    if (m_count >= m_maxCount) return eNoMemory;
    // Both tables must have room for the new node before an id is handed
    // out, so that the id always indexes the position table.
    if (m_count + 2 >= m_tableSize) {
      EStatus st = grow();
      if (st != eSuccess) return st;
    }
    int newId = takeId();
    Node* node = nullptr;
    EStatus st = m_pool.Allocate(node, newId, item);
    if (st != eSuccess) return st;
    m_positions[newId] = m_count;
    m_nodes[m_count] = node;
    ++m_count;
    siftUp(m_count - 1);
    id = newId;
    return eSuccess;
  }

  EStatus remove(int id) {
    int position = 0;
    EStatus st = findPosition(id, position);
    if (st != eSuccess) return st;
    Node* node = detachAt(position);
    release(node->getIndex());
    m_pool.Free(node);
    return eSuccess;
  }

  // Puts the node back where its (changed) item belongs.
  EStatus reinsert(int id) {
    int position = 0;
    EStatus st = findPosition(id, position);
    if (st != eSuccess) return st;
    Node* node = detachAt(position);
    m_nodes[m_count] = node;
    m_positions[id] = m_count;
    ++m_count;
    siftUp(m_count - 1);
    return eSuccess;
  }

  T* get(int id) {
    int position = 0;
    if (findPosition(id, position) != eSuccess) return nullptr;
    return &m_nodes[position]->getItem();
  }

  // The earliest node: its id and item; eNotFound when empty.
  EStatus get_first(int& id, T*& item) {
    if (m_count == 0) {
      id = -1;
      item = nullptr;
      return eNotFound;
    }
    id = m_nodes[0]->getIndex();
    item = &m_nodes[0]->getItem();
    return eSuccess;
  }

  EStatus remove_first() {
    if (m_count == 0) return eNotFound;
    return remove(m_nodes[0]->getIndex());
  }

  bool empty() const { return m_count == 0; }
  int size() const { return m_count; }
  int tableSize() const { return m_tableSize; }

 private:
  typedef THeapNode<T> Node;

  static int parent(int p) { return (p - 1) / 2; }

  bool earlier(const Node* a, const Node* b) const { return m_compare(a->getItem(), b->getItem()); }

  void place(int position, Node* node) {
    m_nodes[position] = node;
    m_positions[node->getIndex()] = position;
  }

  void siftUp(int position) {
    Node* node = m_nodes[position];
    while (position > 0) {
      int up = parent(position);
      if (!earlier(node, m_nodes[up])) break;
      place(position, m_nodes[up]);
      position = up;
    }
    place(position, node);
  }

  void siftDown(int position) {
    Node* node = m_nodes[position];
    for (;;) {
      int child = 2 * position + 1;
      if (child >= m_count) break;
      if (child + 1 < m_count && earlier(m_nodes[child + 1], m_nodes[child])) ++child;
      if (!earlier(m_nodes[child], node)) break;
      place(position, m_nodes[child]);
      position = child;
    }
    place(position, node);
  }

  // Takes the node at `position` out of the heap order (count shrinks) and
  // returns it; its id stays taken.
  Node* detachAt(int position) {
    Node* node = m_nodes[position];
    --m_count;
    if (position != m_count) {
      Node* last = m_nodes[m_count];
      place(position, last);
      if (position > 0 && earlier(last, m_nodes[parent(position)]))
        siftUp(position);
      else
        siftDown(position);
    }
    m_nodes[m_count] = nullptr;
    return node;
  }

  EStatus findPosition(int id, int& position) const {
    if (id < 0 || id >= m_tableSize) return eOutOfBounds;
    position = m_positions[id];
    if (position < 0 || position >= m_count || m_nodes[position]->getIndex() != id) return eNotFound;
    return eSuccess;
  }

  // Advances the cursor past ids in use; at the end of the table it
  // restarts at the lowest id released behind it. The fallback scan keeps
  // ids unique even when that mark names an id taken since.
  int takeId() {
    while (++m_cursor < m_tableSize && m_positions[m_cursor] != -1) {
    }
    if (m_cursor < m_tableSize) return m_cursor;
    m_cursor = m_lowestReleased;
    m_lowestReleased = INT_MAX;
    if (m_cursor < 0 || m_cursor >= m_tableSize || m_positions[m_cursor] != -1) {
      m_cursor = 0;
      while (m_positions[m_cursor] != -1) ++m_cursor;  // a free id exists: count + 2 < table size
    }
    return m_cursor;
  }

  void release(int id) {
    m_positions[id] = -1;
    if (id < m_lowestReleased && id <= m_cursor) m_lowestReleased = id;
  }

  EStatus grow() {
    if (m_tableSize > INT_MAX / 2) return eNoMemory;
    int newSize = m_tableSize * 2;
    Node** nodes = static_cast<Node**>(std::realloc(m_nodes, sizeof(Node*) * static_cast<size_t>(newSize)));
    if (!nodes) return eNoMemory;
    m_nodes = nodes;
    int* positions = static_cast<int*>(std::realloc(m_positions, sizeof(int) * static_cast<size_t>(newSize)));
    if (!positions) return eNoMemory;  // the node table is larger; harmless
    m_positions = positions;
    for (int i = m_tableSize; i < newSize; ++i) {
      m_nodes[i] = nullptr;
      m_positions[i] = -1;
    }
    m_tableSize = newSize;
    return eSuccess;
  }

  int m_tableSize = 0;
  int m_maxCount = 0;
  int m_count = 0;
  Node** m_nodes = nullptr;
  int* m_positions = nullptr;
  int m_cursor = 0;
  int m_lowestReleased = 0;
  CPoolAllocator<Node, CNullMutex> m_pool;
  Compare m_compare;
};

}  // namespace sti
