#pragma once

#include <memory>
#include <vector>

#include "net/PollableObject.h"
#include "sti/Status.h"

namespace sti {

// One layer of a filtered socket's stack: it re-frames the bytes that pass
// between the code above and the filter below (`next`). Owned by its chain
// and used on the socket's loop thread only.
class ISocketFilter : public IReader, public IWriter {
 public:
  ISocketFilter() = default;
  ISocketFilter(const ISocketFilter&) = delete;
  ISocketFilter& operator=(const ISocketFilter&) = delete;
  ~ISocketFilter() override = default;

  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override = 0;
  EStatus Write(unsigned long length, const unsigned char* data,
                unsigned long& count) override = 0;
  // Write, then end the segmented write when that succeeded.
  virtual EStatus WriteLastSegment(unsigned long length, const unsigned char* data,
                                   unsigned long& count);
  virtual EStatus notifySegmentedWriteStart() { return eSuccess; }
  virtual EStatus notifySegmentedWriteEnd() { return eSuccess; }
  // The object the loop polls: asked down the chain to the socket facade.
  virtual IPollableObject* GetPollableObject() const;
  // True when each read yields one whole message.
  virtual bool providesMessage() const { return false; }
  // True when the filter below must yield whole messages.
  virtual bool requiresMessage() const { return false; }
  // True when one message may be sent as several writes framed by the
  // segment notifications.
  virtual bool providesSegmentedWrite() const { return false; }

  ISocketFilter* getNextInChain() const { return m_next; }
  void setNextInChain(ISocketFilter* next) { m_next = next; }

 protected:
  EStatus readNext(unsigned long max, unsigned char* buffer, unsigned long& count);
  EStatus writeNext(unsigned long length, const unsigned char* data, unsigned long& count);
  EStatus writeLastSegmentToNext(unsigned long length, const unsigned char* data,
                                 unsigned long& count);
  EStatus startSegmentedWrite();
  EStatus endSegmentWrite();

 private:
  ISocketFilter* m_next = nullptr;
};

// The stack of a filtered socket; the bottom entry talks to the socket and
// stays until the chain goes. Belongs to its socket's loop thread.
class CFilterChain {
 public:
  CFilterChain() = default;
  CFilterChain(const CFilterChain&) = delete;
  CFilterChain& operator=(const CFilterChain&) = delete;
  ~CFilterChain();

  // Pushes the filter on top; an owned filter is deleted when it leaves.
  EStatus AddFilter(ISocketFilter* filter, bool owned);
  EStatus RemoveTopFilter();
  // Removes every filter but the bottom one.
  EStatus RemoveFilters();

  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count);
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count);

  std::size_t size() const { return m_entries.size(); }
  ISocketFilter* top() const { return m_entries.empty() ? nullptr : m_entries.back().filter; }

 private:
  struct Entry {
    ISocketFilter* filter;
    std::unique_ptr<ISocketFilter> owner;  // null for a filter the caller keeps
  };
  std::vector<Entry> m_entries;
};

// Bottom of a filtered socket's chain: hands reads and writes to the socket's
// plain descriptor operations.
template <class Socket>
class CSocketFacade : public ISocketFilter {
 public:
  explicit CSocketFacade(Socket& socket) : m_socket(socket) {}

  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override {
    count = 0;
    if (max == 0) return eSuccess;
    return m_socket.readBase(max, buffer, count);
  }

  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override {
    count = 0;
    if (length == 0) return eSuccess;
    return m_socket.writeBase(length, data, count);
  }

  IPollableObject* GetPollableObject() const override { return &m_socket; }

 private:
  Socket& m_socket;
};

}  // namespace sti
