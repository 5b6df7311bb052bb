#pragma once

#include "net/SocketEncapsulator.h"
#include "net/SocketFilter.h"

namespace sti {

// A socket whose reads and writes pass through a chain of filters before
// they reach the descriptor; the bottom of the chain is a facade over the
// socket's own reads and writes. Used on the thread that owns the socket.
template <class S>
class CFilteredSocket : public CSocketEncapsulator<S> {
 public:
  CFilteredSocket() {
    m_chain.AddFilter(new CSocketFacade<CSocketEncapsulator<S>>(*this), true);
  }
  CFilteredSocket(const CFilteredSocket&) = delete;
  CFilteredSocket& operator=(const CFilteredSocket&) = delete;

  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override {
    return m_chain.Read(max, buffer, count);
  }
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override {
    return m_chain.Write(length, data, count);
  }

  EStatus AddFilter(ISocketFilter* filter, bool owned) { return m_chain.AddFilter(filter, owned); }
  EStatus RemoveFilters() { return m_chain.RemoveFilters(); }
  const CFilterChain& GetChain() const { return m_chain; }

 private:
  CFilterChain m_chain;
};

}  // namespace sti
