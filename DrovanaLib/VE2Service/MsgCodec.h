#pragma once

// The codecs of a signed-in message-service connection: a seeded Adler-32
// checksum in the header and a MARC4 keystream over everything after the
// length field, optionally with each frame compressed first. One codec per
// direction per connection, owned by the connection's socket handler and
// used on its thread only; keystream and compressor history run on from
// frame to frame.

#include <memory>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/adler32.h>
#include <cryptopp/arc4.h>

#include "VE2Service/MessageData.h"
#include "sti/DynamicCompressor.h"
#include "sti/Status.h"

// A symmetric cipher keyed once; the keystream runs on across calls.
template <class Cipher>
class CCipher {
 public:
  static const unsigned int kKeySize = 16;

  EStatus Initialize(const unsigned char* key) {
    m_cipher.SetKey(key, kKeySize);
    return eSuccess;
  }
  EStatus ProcessBlock(unsigned char* data, unsigned long length) {
    if (length) m_cipher.ProcessString(data, length);
    return eSuccess;
  }

 private:
  Cipher m_cipher;
};

// A checksum over four seed bytes followed by the data; every call starts
// from a fresh state. The digest is written most significant byte first.
template <class Hash>
class CHasher {
 public:
  static const unsigned int kSeedSize = 4;
  static const unsigned int kDigestSize = 4;

  CHasher() { Initialize(nullptr); }

  // A null seed means four zero bytes (which still take part in the sum).
  EStatus Initialize(const unsigned char* seed) {
    for (unsigned int i = 0; i < kSeedSize; ++i) m_seed[i] = seed ? seed[i] : 0;
    return eSuccess;
  }

  EStatus CalculateDigest(const unsigned char* data, unsigned long length, unsigned char* digest) {
    Hash hash;
    hash.Update(m_seed, kSeedSize);
    if (length) hash.Update(data, length);
    hash.Final(digest);
    return eSuccess;
  }

  // 0 when the digest matches, 16 ("Auth Failed") otherwise.
  EStatus Verify(const unsigned char* data, unsigned long length, const unsigned char* digest) {
    unsigned char computed[kDigestSize];
    CalculateDigest(data, length, computed);
    for (unsigned int i = 0; i < kDigestSize; ++i)
      if (computed[i] != digest[i]) return eAuthFailed;
    return eSuccess;
  }

 private:
  unsigned char m_seed[kSeedSize];
};

typedef CCipher<CryptoPP::Weak1::MARC4> CServiceCipher;
typedef CHasher<CryptoPP::Adler32> CServiceHasher;

// Functors applied to a range of a message buffer (see processAt).
struct CChecksumCalc {
  CServiceHasher* hasher;
  EStatus operator()(unsigned char* data, unsigned long length) const;
};
struct CChecksumVerifier {
  CServiceHasher* hasher;
  EStatus operator()(unsigned char* data, unsigned long length) const;
};
struct CEncProcessor {
  CServiceCipher* cipher;
  EStatus operator()(unsigned char* data, unsigned long length) const {
    return cipher->ProcessBlock(data, length);
  }
};
struct CDecProcessor {
  CServiceCipher* cipher;
  EStatus operator()(unsigned char* data, unsigned long length) const {
    return cipher->ProcessBlock(data, length);
  }
};

class IMsgEncoder {
 public:
  virtual ~IMsgEncoder() = default;
  virtual EStatus EncodeMessage(const CMessageData& message, const CSocketData& socket) = 0;
  virtual EStatus getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const = 0;
};

class IMsgDecoder {
 public:
  virtual ~IMsgDecoder() = default;
  virtual EStatus DecodeMessage(const CMessageData& message, const CSocketData& socket) = 0;
  virtual EStatus getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const = 0;
  // Whether the frames after one this decoder refused still decode: a
  // refused frame may be dropped only when both ends stay in step.
  virtual bool StaysInStepAfterFailure() const { return true; }
};

// Checksum, then cipher over bytes 2..n-1 (the length stays in clear so the
// peer can frame the stream without the key).
class CEncoder : public IMsgEncoder {
 public:
  EStatus EncodeMessage(const CMessageData& message, const CSocketData& socket) override;
  EStatus getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const override;
  virtual EStatus Initialize(const unsigned char* key, const unsigned char* seed);

 private:
  CServiceCipher m_cipher;
  CServiceHasher m_hasher;
};

// Compresses bytes 6..n-1 before encoding; rewrites MessageLength.
class CCompressEncoder : public CEncoder {
 public:
  EStatus EncodeMessage(const CMessageData& message, const CSocketData& socket) override;
  EStatus getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const override;
  EStatus Initialize(const unsigned char* key, const unsigned char* seed) override;

 private:
  sti::CDynamicCompressor m_compressor;
};

// Cipher, then checksum; a frame that fails has still used its keystream.
class CDecoder : public IMsgDecoder {
 public:
  EStatus DecodeMessage(const CMessageData& message, const CSocketData& socket) override;
  EStatus getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const override;
  virtual EStatus Initialize(const unsigned char* key, const unsigned char* seed);

 private:
  CServiceCipher m_cipher;
  CServiceHasher m_hasher;
};

// Decompresses bytes 6..n-1 after decoding; MessageLength becomes the
// uncompressed length.
class CCompressDecoder : public CDecoder {
 public:
  EStatus DecodeMessage(const CMessageData& message, const CSocketData& socket) override;
  EStatus getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const override;
  // A refused frame never reaches the decompressor, whose history then
  // falls behind the sender's: what follows would decode to wrong bytes.
  bool StaysInStepAfterFailure() const override { return false; }
  EStatus Initialize(const unsigned char* key, const unsigned char* seed) override;

 private:
  sti::CDynamicCompressor m_compressor;
};

// The initial symbol counts both compressing codecs start from.
extern const int Statistics[sti::CDynamicCompressor::kLiteralSymbols];
extern const int PosStatistics[sti::CDynamicCompressor::kDistanceClasses];

// Bytes of key material the login reply carries.
static const unsigned int kSessionKeyMaterialSize = 40;

// The four secrets of one connection as the client sees them, taken from
// the login reply's random bytes mixed with the service's constant.
struct SSessionSecrets {
  unsigned char decoderKey[16];
  unsigned char encoderKey[16];
  unsigned char decoderSeed[4];
  unsigned char encoderSeed[4];
};

// The 40 mixing bytes in force: the setting's value (default or the
// DROVANA_SERVICE_KEY_MIX override of 80 hex digits).
void GetServiceKeyMix(unsigned char mix[kSessionKeyMaterialSize]);

// eInvalidParam when fewer than 40 bytes are given.
EStatus DeriveSessionSecrets(const unsigned char* random, unsigned long length, SSessionSecrets& secrets);

// The codec pair for a login reply's EncodeType (0: none; 2: compressing;
// other: plain enciphering), keyed from its random bytes. With EncodeType 0
// or too few random bytes both stay null and the result is 0.
EStatus CreateSessionCodecs(unsigned short encodeType, const unsigned char* random, unsigned long length,
                            std::unique_ptr<IMsgEncoder>& encoder, std::unique_ptr<IMsgDecoder>& decoder);
