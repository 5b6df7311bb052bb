#include "TransportManager/TransportCallback.h"

#include <mutex>
#include <unordered_map>

#include "TransportManager/TransportSessions.h"

namespace {

// Live transfer objects by handle. Records cross threads with handles, not
// addresses, so a record queued for an object destroyed meanwhile finds
// nothing instead of a dangling pointer.
struct CallbackRegistry {
  std::mutex lock;
  std::unordered_map<unsigned long long, ITransportCallback*> live;
  unsigned long long next = 1;
};

CallbackRegistry& registry() {
  // Never destroyed: transfer objects may outlive static teardown order.
  static CallbackRegistry* instance = new CallbackRegistry;
  return *instance;
}

}  // namespace

ITransportCallback::ITransportCallback(unsigned int id) : m_id(id) {
  CallbackRegistry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  m_handle = r.next++;
  r.live[m_handle] = this;
}

ITransportCallback::~ITransportCallback() {
  CallbackRegistry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.live.erase(m_handle);
}

std::shared_ptr<ITransportCallback> ITransportCallback::Resolve(unsigned long long handle) {
  CallbackRegistry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.live.find(handle);
  // An object whose destruction has begun is still listed until this base
  // is reached, but no share of it can be had any more.
  return it == r.live.end() ? nullptr : it->second->weak_from_this().lock();
}

void ITransportCallback::SendXML(const std::string& text) {
  if (m_session) m_session->sendXML(text);
}

void ITransportCallback::CloseSession(CCloseReason reason) {
  if (m_session) m_session->CloseSession(reason);
}

void ITransportCallback::notifyCallbackDeleted(ITransportCallback* self) {
  if (m_session && m_session->GetCallback() == self) m_session->SetCallback(nullptr);
  m_session = nullptr;
}

namespace {

CDownloadSessionInfo* downloadSession(CSessionInfoBase* session) {
  return static_cast<CDownloadSessionInfo*>(session);
}

}  // namespace

EStatus IDownloadCallback::RequestPackageDetails(const TransportUID& package) {
  return GetSession() ? downloadSession(GetSession())->RequestPackageDetails(package) : eFail;
}

EStatus IDownloadCallback::RequestFileDetails(const TransportUID& package, const TransportUID& file) {
  return GetSession() ? downloadSession(GetSession())->RequestFileDetails(package, file) : eFail;
}

EStatus IDownloadCallback::RequestFileSegment(const TransportUID& file, unsigned long long start,
                                              unsigned long long end) {
  return GetSession() ? downloadSession(GetSession())->RequestFileSegment(file, start, end) : eFail;
}

EStatus IDownloadCallback::SendFileError(const TransportUID& file, CCloseReason reason) {
  return GetSession() ? downloadSession(GetSession())->SendFileError(file, reason) : eFail;
}
