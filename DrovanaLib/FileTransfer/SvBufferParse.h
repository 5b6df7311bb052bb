#pragma once

// Reads little-endian signed fields from a byte buffer; the caller keeps the
// cursor (a 16-bit offset, so buffers of at most 32767 bytes). Stateless.
class CSvBufferParse {
 public:
  static signed char GetByteValue(const char* at);
  static short GetIntValue(const char* at);
  static int GetLongValue(const char* at);
  static signed char GetNextByte(const char* buffer, short& cursor);
  static short GetNextInt(const char* buffer, short& cursor);
  static int GetNextLong(const char* buffer, short& cursor);
  // Not supported: returns null and leaves the cursor where it was.
  static const char* GetNextBytes(const char* buffer, short count, short& cursor);
};
