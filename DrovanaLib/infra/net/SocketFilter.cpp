/*
 * Passes reads and writes down a stack of filters. The chain calls its top filter only; that
 * filter reaches the one below through the helpers here, which follow m_next. Filters come and go
 * at the top, so each link points to an entry pushed earlier.
 */
#include "net/SocketFilter.h"

namespace sti {

// --------------------------------------------------------------- ISocketFilter

EStatus ISocketFilter::WriteLastSegment(unsigned long length, const unsigned char* data,
                                        unsigned long& count) {
  const EStatus status = Write(length, data, count);
  if (status != eSuccess) return status;
  return notifySegmentedWriteEnd();
}

IPollableObject* ISocketFilter::GetPollableObject() const {
  // The call moves down until a filter overrides it, as CSocketFacade does with its socket; a
  // chain without one yields null.
  return m_next != nullptr ? m_next->GetPollableObject() : nullptr;
}

EStatus ISocketFilter::readNext(unsigned long max, unsigned char* buffer, unsigned long& count) {
  count = 0;
  if (m_next == nullptr) return eInternalError;
  return m_next->Read(max, buffer, count);
}

EStatus ISocketFilter::writeNext(unsigned long length, const unsigned char* data,
                                 unsigned long& count) {
  count = 0;
  if (m_next == nullptr) return eInternalError;
  return m_next->Write(length, data, count);
}

EStatus ISocketFilter::writeLastSegmentToNext(unsigned long length, const unsigned char* data,
                                              unsigned long& count) {
  count = 0;
  if (m_next == nullptr) return eInternalError;
  return m_next->WriteLastSegment(length, data, count);
}

EStatus ISocketFilter::startSegmentedWrite() {
  // Tells the next filter only: the default notification returns eSuccess without passing it on.
  return m_next != nullptr ? m_next->notifySegmentedWriteStart() : eInternalError;
}

EStatus ISocketFilter::endSegmentWrite() {
  return m_next != nullptr ? m_next->notifySegmentedWriteEnd() : eInternalError;
}

// ---------------------------------------------------------------- CFilterChain

CFilterChain::~CFilterChain() {
  // Upper filters go first, one by one from the top, so none outlives the filter it links to.
  RemoveFilters();
  m_entries.clear();  // the bottom filter goes last, deleted when owned
}

EStatus CFilterChain::AddFilter(ISocketFilter* filter, bool owned) {
  if (filter == nullptr) return eInvalidParam;
  // Must precede the push: afterwards top() would be this filter, linked to itself. The first
  // filter gets null.
  filter->setNextInChain(top());
  Entry entry{filter, nullptr};
  if (owned) entry.owner.reset(filter);
  m_entries.push_back(std::move(entry));
  return eSuccess;
}

EStatus CFilterChain::RemoveTopFilter() {
  if (m_entries.empty()) return eInternalError;
  m_entries.pop_back();
  return eSuccess;
}

EStatus CFilterChain::RemoveFilters() {
  // Three entries take two removals; with one or none, nothing happens and the result is eSuccess.
  while (m_entries.size() > 1) {
    const EStatus status = RemoveTopFilter();
    if (status != eSuccess) return status;
  }
  return eSuccess;
}

EStatus CFilterChain::Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
  count = 0;
  ISocketFilter* filter = top();
  return filter != nullptr ? filter->Read(max, buffer, count) : eInternalError;
}

EStatus CFilterChain::Write(unsigned long length, const unsigned char* data,
                            unsigned long& count) {
  count = 0;
  ISocketFilter* filter = top();
  return filter != nullptr ? filter->Write(length, data, count) : eInternalError;
}

}  // namespace sti
