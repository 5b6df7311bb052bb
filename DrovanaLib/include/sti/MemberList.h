#pragma once

// Member-list serialisation: a message class lists its members once and one
// generic walk reads, writes, resets and sizes it from that list. The wire
// form has no tags, no padding and no overall length: members follow each
// other in declaration order, integers little-endian at their natural width.
//
//   class CHello {
//    public:
//     unsigned int version;
//     std::string name;
//     STI_SERIALIZABLE(CHello, version, name)
//   };
//
// STI_SERIALIZABLE declares the member list and the four operations
// Read(stream), Write(stream) const, Reset() and SerializeSize() const, and
// leaves the class in public access. STI_MEMBER_LIST declares only the list
// (the type `__MemberList`) for classes that write their own operations.
// An enum member travels as four bytes and is read through its underlying
// type; give serialised enums a fixed one (`enum E : unsigned char`), so that
// every value that type holds is a value of the enum.

#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/arithmetic/inc.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/seq/size.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "sti/Rounding.h"
#include "sti/SmartBuffer.h"
#include "sti/Status.h"
#include "sti/arrayx.h"

namespace Serialized {

// The operation a walk announces to its notifications.
enum NotifyOp : int { eNotifyRead = 0, eNotifyWrite = 1, eNotifyPrint = 2 };

namespace _impl {

template <typename T>
inline T Encode(T value) {
  return sti::sbufimpl::Encode(value);
}
template <typename T>
inline T Decode(T value) {
  return sti::sbufimpl::Decode(value);
}

// Integers go through the stream's byte form; a refused range sets the
// stream's sticky fail flag and still moves the position.
template <typename Stream, typename T>
inline void PutInteger(Stream& stream, T value) {
  T encoded = Encode(value);
  if (stream.write(reinterpret_cast<const unsigned char*>(&encoded), sizeof(T)) != eSuccess)
    stream.setError();
}

template <typename Stream, typename T>
inline void GetInteger(Stream& stream, T& value) {
  T raw;
  if (stream.read(reinterpret_cast<unsigned char*>(&raw), sizeof(T)) != eSuccess)
    stream.setError();
  else
    value = Decode(raw);
}

template <typename Stream>
inline EStatus Result(const Stream& stream) {
  return stream.fail() ? eFail : eSuccess;
}

}  // namespace _impl

// --- per-member serialisers ---------------------------------------------------

template <typename Stream, typename T>
EStatus Write(Stream& stream, const T& value) {
  if constexpr (std::is_same<T, bool>::value) {
    _impl::PutInteger<Stream, unsigned char>(stream, value ? 1 : 0);
    return _impl::Result(stream);
  } else if constexpr (std::is_enum<T>::value) {
    _impl::PutInteger<Stream, unsigned int>(stream, static_cast<unsigned int>(value));
    return _impl::Result(stream);
  } else if constexpr (std::is_integral<T>::value) {
    _impl::PutInteger<Stream, T>(stream, value);
    return _impl::Result(stream);
  } else {
    return static_cast<EStatus>(value.Write(stream));
  }
}

template <typename Stream, typename T>
EStatus Read(Stream& stream, T& value) {
  if constexpr (std::is_same<T, bool>::value) {
    unsigned char byte = 0;
    _impl::GetInteger(stream, byte);
    if (!stream.fail()) value = byte != 0;
    return _impl::Result(stream);
  } else if constexpr (std::is_enum<T>::value) {
    // Four bytes on the wire whatever the enum's type; a value its
    // underlying type cannot hold is refused, never cast into the enum.
    typedef typename std::underlying_type<T>::type Underlying;
    unsigned int raw = 0;
    _impl::GetInteger(stream, raw);
    if (stream.fail()) return _impl::Result(stream);
    const Underlying narrowed = static_cast<Underlying>(raw);
    if (static_cast<unsigned int>(narrowed) != raw) {
      stream.setError();
      return eFail;
    }
    value = static_cast<T>(narrowed);
    return _impl::Result(stream);
  } else if constexpr (std::is_integral<T>::value) {
    _impl::GetInteger(stream, value);
    return _impl::Result(stream);
  } else {
    return static_cast<EStatus>(value.Read(stream));
  }
}

template <typename T>
void Reset(T& value) {
  if constexpr (std::is_same<T, bool>::value) {
    value = false;
  } else if constexpr (std::is_enum<T>::value || std::is_integral<T>::value) {
    value = static_cast<T>(0);
  } else {
    value.Reset();
  }
}

template <typename T>
unsigned long SerializeSize(const T& value) {
  if constexpr (std::is_same<T, bool>::value) {
    return 1;
  } else if constexpr (std::is_enum<T>::value) {
    return 4;
  } else if constexpr (std::is_integral<T>::value) {
    return sizeof(T);
  } else {
    return value.SerializeSize();
  }
}

// Strings: a 2-byte count (length + 1), the characters and one 0 byte. At
// most 65534 characters fit the count; a longer string fails the stream.
template <typename Stream>
EStatus Write(Stream& stream, const std::string& value) {
  if (value.size() > 65534) {
    stream.setError();
    return eFail;
  }
  EStatus status = Write(stream, static_cast<unsigned short>(value.size() + 1));
  if (status != eSuccess) return status;
  stream.write(value.c_str(), static_cast<long>(value.size() + 1));
  return _impl::Result(stream);
}

// Takes the whole count and keeps the text up to its first 0 byte. The
// string stays as it was when the bytes are not all there.
template <typename Stream>
EStatus Read(Stream& stream, std::string& value) {
  unsigned short count = 0;
  EStatus status = Read(stream, count);
  if (status != eSuccess) return status;
  if (stream.getValidBytesLeft() < count) {
    stream.advanceStreamRead(count);
    stream.setError();
    return eFail;
  }
  if (count == 0) {
    value.clear();
    return _impl::Result(stream);
  }
  std::string scratch(count, '\0');
  stream.read(&scratch[0], static_cast<long>(count));
  if (stream.fail()) return eFail;
  value.assign(scratch.c_str());
  return eSuccess;
}

inline void Reset(std::string& value) { value.clear(); }

inline unsigned long SerializeSize(const std::string& value) { return value.size() + 3; }

// Called around every member of a walk; only printing produces output.
template <typename Stream>
EStatus notifyMember(Stream& stream, const char* name, NotifyOp op) {
  if (op == eNotifyPrint) {
    stream.write("[", 1L);
    stream.write(name, static_cast<long>(std::strlen(name)));
    stream.write("= ", 2L);
  }
  return eSuccess;
}

template <typename Stream>
EStatus notifyMemberEnd(Stream& stream, const char* /*name*/, NotifyOp op) {
  if (op == eNotifyPrint) stream.write("]", 1L);
  return eSuccess;
}

// Readable text into a cursor (not part of the member-list encoding).
template <typename Stream>
Stream& Print(Stream& stream, const char* text) {
  if (text) stream.write(text, static_cast<long>(std::strlen(text)));
  return stream;
}

template <typename Stream>
Stream& Print(Stream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<long>(text.size()));
  return stream;
}

inline std::ostream& Print(std::ostream& out, unsigned short value) {
  return out << static_cast<unsigned int>(value);
}

}  // namespace Serialized

namespace sti {

// --- the walk -------------------------------------------------------------------

// The end of every member list: does nothing. The walk types are stateless
// and run on whichever thread holds the stream and the object.
template <typename Class>
struct CMemberListStart {
  template <typename Stream>
  static EStatus Read(Stream&, Class&) {
    return eSuccess;
  }
  template <typename Stream>
  static EStatus Write(Stream&, const Class&) {
    return eSuccess;
  }
  static void Reset(Class&) {}
  static unsigned long SerializeSize(const Class&) { return 0; }
};

// One member on top of the members declared before it (Inner). Inner runs
// first, so members go in declaration order; the first failure stops.
template <typename Class, typename Member, typename Current, typename Inner>
struct CMemberList {
  template <typename Stream>
  static EStatus Read(Stream& stream, Class& object) {
    EStatus status = Inner::Read(stream, object);
    if (status != eSuccess) return status;
    status = Serialized::notifyMember(stream, Member::Name(), Serialized::eNotifyRead);
    if (status != eSuccess) return status;
    status = Serialized::Read(stream, Current::get(object));
    if (status != eSuccess) return status;
    return Serialized::notifyMemberEnd(stream, Member::Name(), Serialized::eNotifyRead);
  }

  template <typename Stream>
  static EStatus Write(Stream& stream, const Class& object) {
    EStatus status = Inner::Write(stream, object);
    if (status != eSuccess) return status;
    status = Serialized::notifyMember(stream, Member::Name(), Serialized::eNotifyWrite);
    if (status != eSuccess) return status;
    status = Serialized::Write(stream, Current::getConst(object));
    if (status != eSuccess) return status;
    return Serialized::notifyMemberEnd(stream, Member::Name(), Serialized::eNotifyWrite);
  }

  static void Reset(Class& object) {
    Inner::Reset(object);
    Serialized::Reset(Current::get(object));
  }

  static unsigned long SerializeSize(const Class& object) {
    return Inner::SerializeSize(object) + Serialized::SerializeSize(Current::getConst(object));
  }
};

// --- serialisable containers ------------------------------------------------------

// A list with a 2-byte element count in front; at most 65535 elements.
// Part of the message that holds it, used on that message's thread.
template <typename T>
class vector : public std::vector<T> {
 public:
  using std::vector<T>::vector;

  template <typename Stream>
  EStatus Read(Stream& stream) {
    unsigned short count = 0;
    EStatus status = Serialized::Read(stream, count);
    if (status != eSuccess) return status;
    // Elements are read into place and added only once read, so a forged
    // count takes no more storage than the bytes present can fill.
    for (unsigned short i = 0; i < count; ++i) {
      if (i < this->size()) {
        status = Serialized::Read(stream, (*this)[i]);
      } else {
        T element{};
        status = Serialized::Read(stream, element);
        if (status == eSuccess) this->push_back(std::move(element));
      }
      if (status != eSuccess) return status;
    }
    this->resize(count);
    return eSuccess;
  }

  template <typename Stream>
  EStatus Write(Stream& stream) const {
    if (this->size() > 65535) {
      stream.setError();
      return eFail;
    }
    EStatus status = Serialized::Write(stream, static_cast<unsigned short>(this->size()));
    if (status != eSuccess) return status;
    for (const T& element : *this) {
      status = Serialized::Write(stream, element);
      if (status != eSuccess) return status;
    }
    return eSuccess;
  }

  void Reset() { this->clear(); }
};

// Bytes behind a length of type L (unsigned short or unsigned int). Either
// owns its bytes (after a read or a copy) or points at the caller's.
// Part of the message that holds it, used on that message's thread.
template <typename L>
class BaseBuffer {
 public:
  BaseBuffer() : m_size(0), m_bytes(nullptr) {}
  ~BaseBuffer() {}

  // A copy owns a copy of owned bytes and points at the same caller bytes.
  BaseBuffer(const BaseBuffer& other) : m_size(0), m_bytes(nullptr) { copyFrom(other); }
  BaseBuffer& operator=(const BaseBuffer& other) {
    if (this != &other) {
      Reset();
      copyFrom(other);
    }
    return *this;
  }
  BaseBuffer(BaseBuffer&& other) noexcept
      : m_owned(std::move(other.m_owned)), m_size(other.m_size), m_bytes(other.m_bytes) {
    other.m_bytes = nullptr;
    other.m_size = 0;
  }
  BaseBuffer& operator=(BaseBuffer&& other) noexcept {
    if (this != &other) {
      m_owned = std::move(other.m_owned);
      m_bytes = other.m_bytes;
      m_size = other.m_size;
      other.m_bytes = nullptr;
      other.m_size = 0;
    }
    return *this;
  }

  void Reset() {
    m_owned.reset();
    m_bytes = nullptr;
    m_size = 0;
  }

  unsigned char* getBuffer() { return m_bytes; }
  const unsigned char* getBuffer() const { return m_bytes; }
  L getSize() const { return m_size; }
  bool isOwned() const { return m_owned != nullptr; }

  // Points at the caller's bytes without owning them.
  void setBuffer(unsigned char* bytes, L length) {
    m_owned.reset();
    m_bytes = bytes;
    m_size = bytes ? length : 0;
  }

  // Takes a private copy of the caller's bytes; eNoMemory when none can be
  // had (the buffer is then empty).
  EStatus copyBuffer(const unsigned char* bytes, L length) {
    Reset();
    if (!bytes || length == 0) return eSuccess;
    EStatus status = allocate(length);
    if (status != eSuccess) return status;
    std::memcpy(m_bytes, bytes, length);
    return eSuccess;
  }

  template <typename Stream>
  EStatus Write(Stream& stream) const {
    EStatus status = Serialized::Write(stream, m_size);
    if (status != eSuccess) return status;
    stream.write(reinterpret_cast<const char*>(m_bytes), static_cast<long>(m_size));
    return Serialized::_impl::Result(stream);
  }

  // The length is checked against the bytes actually present before any
  // storage is taken, so a forged length cannot make us allocate.
  template <typename Stream>
  EStatus Read(Stream& stream) {
    L length = 0;
    EStatus status = Serialized::Read(stream, length);
    Reset();
    if (status != eSuccess) return status;
    if (length == 0) return eSuccess;
    if (stream.getValidBytesLeft() < length) {
      stream.advanceStreamRead(length);
      stream.setError();
      return eFail;
    }
    status = allocate(length);
    if (status != eSuccess) return status;
    stream.read(reinterpret_cast<char*>(m_bytes), static_cast<long>(length));
    return Serialized::_impl::Result(stream);
  }

 private:
  // Storage rounded up to a multiple of 4; the tail is filled with 0x0F.
  EStatus allocate(L length) {
    unsigned long rounded = RoundUpToMultipleOf<unsigned long>(length, 4);
    m_owned.reset(new (std::nothrow) unsigned char[rounded]);
    if (!m_owned) return eNoMemory;
    m_bytes = m_owned.get();
    m_size = length;
    if (rounded > length) std::memset(m_bytes + length, 0x0F, rounded - length);
    return eSuccess;
  }

  void copyFrom(const BaseBuffer& other) {
    if (other.m_owned) {
      copyBuffer(other.m_bytes, other.m_size);
    } else {
      m_bytes = other.m_bytes;
      m_size = other.m_size;
    }
  }

  std::unique_ptr<unsigned char[]> m_owned;
  L m_size;
  unsigned char* m_bytes;
};

class Buffer : public BaseBuffer<unsigned short> {};
class LargeBuffer : public BaseBuffer<unsigned int> {};

// A pointer member whose wire form is the object's. Owns the object only
// when it created it during a read (or copied an owned one). Part of the
// message that holds it, used on that message's thread.
template <typename T>
class CPtr {
 public:
  CPtr() : m_object(nullptr) {}
  explicit CPtr(T* object) : m_object(object) {}
  CPtr(const CPtr& other) : m_object(nullptr) { copyFrom(other); }
  CPtr& operator=(const CPtr& other) {
    if (this != &other) {
      m_owned.reset();
      m_object = nullptr;
      copyFrom(other);
    }
    return *this;
  }
  // Frees an owned object first; the new one is not owned.
  CPtr& operator=(T* object) {
    m_owned.reset();
    m_object = object;
    return *this;
  }

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  bool empty() const { return m_object == nullptr; }
  bool isOwned() const { return m_owned != nullptr; }

  template <typename Stream>
  EStatus Read(Stream& stream) {
    if (!m_object) {
      m_owned.reset(new (std::nothrow) T());
      if (!m_owned) return eNoMemory;
      m_object = m_owned.get();
    }
    return Serialized::Read(stream, *m_object);
  }

  // An empty pointer writes a default object.
  template <typename Stream>
  EStatus Write(Stream& stream) const {
    if (m_object) return Serialized::Write(stream, *m_object);
    T empty;
    return Serialized::Write(stream, empty);
  }

  void Reset() {
    if (m_object) Serialized::Reset(*m_object);
  }

 private:
  void copyFrom(const CPtr& other) {
    if (other.m_owned) {
      m_owned.reset(new T(*other.m_object));
      m_object = m_owned.get();
    } else {
      m_object = other.m_object;
    }
  }

  std::unique_ptr<T> m_owned;
  T* m_object;
};

}  // namespace sti

// --- declaring a member list ---------------------------------------------------------

#define STI_ML_DECLARE_MEMBER(r, Class, member)                                  \
  struct BOOST_PP_CAT(__member_, member) {                                       \
    static const char* Name() { return BOOST_PP_STRINGIZE(member); }             \
  };                                                                             \
  struct BOOST_PP_CAT(__current_, member) {                                      \
    static auto& get(Class& object) { return object.member; }                    \
    static const auto& getConst(const Class& object) { return object.member; }   \
  };

#define STI_ML_CHAIN(r, Class, index, member)                                              \
  typedef ::sti::CMemberList<Class, BOOST_PP_CAT(__member_, member),                       \
                             BOOST_PP_CAT(__current_, member), BOOST_PP_CAT(__list_, index)> \
      BOOST_PP_CAT(__list_, BOOST_PP_INC(index));

#define STI_MEMBER_LIST_SEQ(Class, seq)                   \
 public:                                                  \
  BOOST_PP_SEQ_FOR_EACH(STI_ML_DECLARE_MEMBER, Class, seq) \
  typedef ::sti::CMemberListStart<Class> __list_0;        \
  BOOST_PP_SEQ_FOR_EACH_I(STI_ML_CHAIN, Class, seq)       \
  typedef BOOST_PP_CAT(__list_, BOOST_PP_SEQ_SIZE(seq)) __MemberList;

#define STI_MEMBER_LIST(Class, ...) STI_MEMBER_LIST_SEQ(Class, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))

// The operations are templates so that a class only needs the parts of the
// encoding it uses (SerializeSize exists only for members that have a size).
#define STI_SERIALIZABLE(Class, ...)                                                  \
  STI_MEMBER_LIST(Class, __VA_ARGS__)                                                 \
  template <typename Stream>                                                          \
  EStatus Read(Stream& stream) {                                                      \
    EStatus status = ::sti::CMemberListStart<Class>::Read(stream, *this);             \
    return status != eSuccess ? status : __MemberList::Read(stream, *this);           \
  }                                                                                   \
  template <typename Stream>                                                          \
  EStatus Write(Stream& stream) const {                                               \
    EStatus status = ::sti::CMemberListStart<Class>::Write(stream, *this);            \
    return status != eSuccess ? status : __MemberList::Write(stream, *this);          \
  }                                                                                   \
  template <typename Self = Class>                                                    \
  void Reset() {                                                                      \
    ::sti::CMemberListStart<Self>::Reset(static_cast<Self&>(*this));                  \
    Self::__MemberList::Reset(static_cast<Self&>(*this));                             \
  }                                                                                   \
  template <typename Self = Class>                                                    \
  unsigned long SerializeSize() const {                                               \
    return ::sti::CMemberListStart<Self>::SerializeSize(static_cast<const Self&>(*this)) + \
           Self::__MemberList::SerializeSize(static_cast<const Self&>(*this));        \
  }
