#pragma once

// The live transfer objects of one kind (downloads or uploads), keyed by the
// index's transfer id. One instance per kind for the process. Every access
// goes through an Accessor, which holds the storage's recursive lock for its
// life, so one look-up, one read-modify-write or one whole walk runs under
// one lock. Objects are shared: a handle taken out keeps its object alive
// after the entry left the map.

#include <map>
#include <memory>
#include <mutex>

#include "sti/Mutex.h"

template <class T>
class CTransferStorage {
 public:
  typedef std::shared_ptr<T> Handle;

  class ITSVisitor {
   public:
    // False ends the walk.
    virtual bool visit(unsigned long id, Handle transfer) = 0;

   protected:
    ~ITSVisitor() = default;
  };

  // Creation is guarded: the engine's threads may reach it together.
  static std::shared_ptr<CTransferStorage> GetInst() {
    static std::shared_ptr<CTransferStorage> instance(new CTransferStorage());
    return instance;
  }

  class Accessor {
   public:
    Accessor() : m_storage(GetInst()), m_guard(m_storage->m_Lock) {}
    Accessor(const Accessor&) = delete;
    Accessor& operator=(const Accessor&) = delete;

    // The stored object keeps its place when the id is taken; the new one
    // is returned all the same and not stored.
    Handle AddElement(unsigned long id) {
      Handle created(new T(id));
      m_storage->m_Transfers.emplace(id, created);
      return created;
    }
    Handle GetElement(unsigned long id) const {
      auto found = m_storage->m_Transfers.find(id);
      return found == m_storage->m_Transfers.end() ? Handle() : found->second;
    }
    bool ExistElement(unsigned long id) const { return m_storage->m_Transfers.count(id) != 0; }
    void SetElement(unsigned long id, Handle transfer) { m_storage->m_Transfers[id] = transfer; }
    // An id that is not stored is left alone.
    void RemoveElement(unsigned long id) { m_storage->m_Transfers.erase(id); }
    // Empties the storage; the caller lets go of the objects once this
    // accessor (and its lock) is gone.
    std::map<unsigned long, Handle> TakeAll() {
      std::map<unsigned long, Handle> all;
      all.swap(m_storage->m_Transfers);
      return all;
    }
    // In ascending id, with the lock held for the whole walk. The visitor
    // must not add or remove entries.
    void enumerate(ITSVisitor* visitor) {
      for (auto& entry : m_storage->m_Transfers)
        if (!visitor->visit(entry.first, entry.second)) break;
    }
    std::size_t Count() const { return m_storage->m_Transfers.size(); }

   private:
    std::shared_ptr<CTransferStorage> m_storage;
    sti::CGuard<sti::CRecursiveMutex> m_guard;
  };

 private:
  CTransferStorage() = default;

  std::map<unsigned long, Handle> m_Transfers;
  sti::CRecursiveMutex m_Lock;
};

// Walks a storage with a function object, for the engine's short walks.
template <class T, class Function>
class CStorageWalk : public CTransferStorage<T>::ITSVisitor {
 public:
  explicit CStorageWalk(Function function) : m_function(function) {}
  bool visit(unsigned long id, typename CTransferStorage<T>::Handle transfer) override {
    return m_function(id, transfer);
  }

 private:
  Function m_function;
};

template <class T, class Function>
void WalkStorage(Function function) {
  CStorageWalk<T, Function> walk(function);
  typename CTransferStorage<T>::Accessor accessor;
  accessor.enumerate(&walk);
}
