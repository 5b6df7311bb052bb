/*
 * Reads one-, two- and four-byte signed numbers out of a raw buffer, either at a given address or
 * at a cursor that each successful kind of read moves on by the field's width. Neither form knows
 * the buffer's length, so the caller must make sure the whole field is there.
 */
#include "FileTransfer/SvBufferParse.h"

#include <cstring>

namespace {

// Fields may sit at any offset, so they are copied out rather than cast.
template <class T>
T ReadAt(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

signed char CSvBufferParse::GetByteValue(const char* at) { return ReadAt<signed char>(at); }

short CSvBufferParse::GetIntValue(const char* at) { return ReadAt<short>(at); }

int CSvBufferParse::GetLongValue(const char* at) { return ReadAt<int>(at); }

signed char CSvBufferParse::GetNextByte(const char* buffer, short& cursor) {
  const signed char value = GetByteValue(buffer + cursor);
  cursor = static_cast<short>(cursor + 1);
  return value;
}

// With the cursor at 4 this reads bytes 4 and 5 and leaves 6.
short CSvBufferParse::GetNextInt(const char* buffer, short& cursor) {
  const short value = GetIntValue(buffer + cursor);
  cursor = static_cast<short>(cursor + 2);
  return value;
}

int CSvBufferParse::GetNextLong(const char* buffer, short& cursor) {
  const int value = GetLongValue(buffer + cursor);
  cursor = static_cast<short>(cursor + 4);
  return value;
}

const char* CSvBufferParse::GetNextBytes(const char*, short, short&) { return nullptr; }
