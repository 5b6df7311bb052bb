/*
 * Seals and opens message frames in place, and builds the codec pair of a connection from the
 * login reply's random bytes. Outgoing, a frame is optionally compressed, then checksummed, then
 * enciphered; incoming, the same steps run backwards. The compressing codecs do their own step and
 * leave the rest to their base class. Keystream and compressor history carry over between frames,
 * so both ends must run the same frames through their codecs in the same order, after Initialize.
 */
#include "VE2Service/MsgCodec.h"

#include <cstdlib>
#include <cstring>

#include "main/SettingsManager.h"
#include "sti/Logger.h"

namespace {

// The checksum sits at bytes 2-5; everything from byte 6 on is what the
// compressing codecs compress.
const unsigned long kChecksumOffset = 2;
const unsigned long kCompressedOffset = 6;
const int kCompressedRoom = static_cast<int>(kMaxMessageSize - kCompressedOffset);

// The checksum goes in first so that it is enciphered with the rest: a frame of 24 bytes is summed
// over all 24 and enciphered over the 22 from byte 2 on. A frame that is too short is refused
// before the cipher is touched, so it uses up no keystream.
EStatus encodeFrame(CMessageBuffer* buffer, CServiceHasher* hasher, CServiceCipher* cipher) {
  const unsigned long n = buffer->getValidSize();
  if (n < kCompressedOffset) return eOutOfBounds;
  EStatus status = buffer->processAt(0, n, CChecksumCalc{hasher});
  if (status != eSuccess) return status;
  return buffer->processAt(kChecksumOffset, n - kChecksumOffset, CEncProcessor{cipher});
}

// The keystream runs over the frame before the checksum is looked at, so a
// frame that fails still keeps both ends in step.
EStatus decodeFrame(CMessageBuffer* buffer, CServiceHasher* hasher, CServiceCipher* cipher) {
  const unsigned long n = buffer->getValidSize();
  if (n <= kChecksumOffset) return eOutOfBounds;
  EStatus status = buffer->processAt(kChecksumOffset, n - kChecksumOffset, CDecProcessor{cipher});
  if (status != eSuccess) return status;
  // Tested only after deciphering: a frame of 3 to 5 bytes has no room for a checksum but has
  // still used 1 to 3 bytes of keystream.
  if (n < kCompressedOffset) return eOutOfBounds;
  return buffer->processAt(0, n, CChecksumVerifier{hasher});
}

// Writes the new valid size as the frame's MessageLength.
EStatus setFrameLength(CMessageBuffer* buffer, unsigned long length) {
  EStatus status = buffer->resize(length);
  if (status != eSuccess) return status;
  return buffer->setAt<unsigned short>(0, static_cast<unsigned short>(length));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Sums the frame with whatever bytes 2-5 hold, then overwrites them with the digest. The verifier
// sums with those bytes zeroed, so the caller must pass a frame whose checksum field is still
// zero.
EStatus CChecksumCalc::operator()(unsigned char* data, unsigned long length) const {
  if (length < kCompressedOffset) return eOutOfBounds;
  unsigned char digest[CServiceHasher::kDigestSize];
  EStatus status = hasher->CalculateDigest(data, length, digest);
  if (status == eSuccess) std::memcpy(data + kChecksumOffset, digest, sizeof(digest));
  return status;
}

// Sums the frame with bytes 2-5 zeroed, then puts the received digest back whether or not it
// matched. The range must start at byte 0 of the frame, or the offset points at the wrong bytes.
EStatus CChecksumVerifier::operator()(unsigned char* data, unsigned long length) const {
  if (length < kCompressedOffset) return eOutOfBounds;
  unsigned char saved[CServiceHasher::kDigestSize];
  std::memcpy(saved, data + kChecksumOffset, sizeof(saved));
  std::memset(data + kChecksumOffset, 0, sizeof(saved));
  EStatus status = hasher->Verify(data, length, saved);
  std::memcpy(data + kChecksumOffset, saved, sizeof(saved));
  return status;
}

// --- plain codecs -----------------------------------------------------------------

EStatus CEncoder::Initialize(const unsigned char* key, const unsigned char* seed) {
  m_cipher.Initialize(key);
  return m_hasher.Initialize(seed);
}

EStatus CEncoder::EncodeMessage(const CMessageData& message, const CSocketData&) {
  if (!message.buffer) return eInvalidParam;
  return encodeFrame(message.buffer, &m_hasher, &m_cipher);
}

EStatus CEncoder::getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const {
  uncompressed = 0;
  compressed = 0;
  return eSuccess;
}

EStatus CDecoder::Initialize(const unsigned char* key, const unsigned char* seed) {
  m_cipher.Initialize(key);
  return m_hasher.Initialize(seed);
}

EStatus CDecoder::DecodeMessage(const CMessageData& message, const CSocketData&) {
  if (!message.buffer) return eInvalidParam;
  return decodeFrame(message.buffer, &m_hasher, &m_cipher);
}

EStatus CDecoder::getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const {
  uncompressed = 0;
  compressed = 0;
  return eSuccess;
}

// --- compressing codecs -----------------------------------------------------------

EStatus CCompressEncoder::Initialize(const unsigned char* key, const unsigned char* seed) {
  EStatus status = CEncoder::Initialize(key, seed);
  if (status != eSuccess) return status;
  return m_compressor.Init(Statistics, PosStatistics);
}

EStatus CCompressEncoder::EncodeMessage(const CMessageData& message, const CSocketData& socket) {
  CMessageBuffer* buffer = message.buffer;
  if (!buffer) return eInvalidParam;
  const unsigned long n = buffer->getValidSize();
  if (n < kCompressedOffset) return eOutOfBounds;
  // The output goes where the input stands, so the input is copied aside first.
  unsigned char scratch[kMaxMessageSize];
  const unsigned long rest = n - kCompressedOffset;
  std::memcpy(scratch, buffer->getBuffer() + kCompressedOffset, rest);
  buffer->resize(kMaxMessageSize);
  int produced = kCompressedRoom;
  EStatus status = m_compressor.Compress(scratch, static_cast<int>(rest), buffer->getBuffer() + kCompressedOffset,
                                         produced);
  if (status != eSuccess) {
    buffer->resize(n);
    return status;
  }
  // With n = 100, 94 bytes are compressed; if they shrink to 40, the frame becomes 46 bytes long.
  // The length must be in place before the base class runs, because the checksum covers it and the
  // peer frames the stream by it.
  status = setFrameLength(buffer, kCompressedOffset + static_cast<unsigned long>(produced));
  if (status != eSuccess) return status;
  return CEncoder::EncodeMessage(message, socket);
}

EStatus CCompressEncoder::getCompressionStats(unsigned long long& uncompressed,
                                              unsigned long long& compressed) const {
  m_compressor.getCompressionStats(uncompressed, compressed);
  return eSuccess;
}

EStatus CCompressDecoder::Initialize(const unsigned char* key, const unsigned char* seed) {
  EStatus status = CDecoder::Initialize(key, seed);
  if (status != eSuccess) return status;
  return m_compressor.Init(Statistics, PosStatistics);
}

// A frame that would decompress past one buffer is refused by the
// compressor (27): the room handed to it is what is left after byte 6.
EStatus CCompressDecoder::DecodeMessage(const CMessageData& message, const CSocketData& socket) {
  // Runs on the bytes as received, so the decompressor sees only frames whose checksum matched.
  // Success also means that n is at least 6, so the subtraction for rest cannot wrap around.
  EStatus status = CDecoder::DecodeMessage(message, socket);
  if (status != eSuccess) return status;
  CMessageBuffer* buffer = message.buffer;
  const unsigned long n = buffer->getValidSize();
  unsigned char scratch[kMaxMessageSize];
  const unsigned long rest = n - kCompressedOffset;
  std::memcpy(scratch, buffer->getBuffer() + kCompressedOffset, rest);
  buffer->resize(kMaxMessageSize);
  int produced = kCompressedRoom;
  status = m_compressor.Decompress(scratch, static_cast<int>(rest), buffer->getBuffer() + kCompressedOffset,
                                   produced);
  // The range is tested before produced is cast to unsigned, where a negative count would become a
  // huge length.
  if (status != eSuccess || produced < 0 || produced > kCompressedRoom) {
    buffer->resize(n);
    return status != eSuccess ? status : eOutOfBounds;
  }
  return setFrameLength(buffer, kCompressedOffset + static_cast<unsigned long>(produced));
}

EStatus CCompressDecoder::getCompressionStats(unsigned long long& uncompressed,
                                              unsigned long long& compressed) const {
  m_compressor.getCompressionStats(uncompressed, compressed);
  return eSuccess;
}

// --- keys -------------------------------------------------------------------------

void GetServiceKeyMix(unsigned char mix[kSessionKeyMaterialSize]) {
  const std::string text = CSettingsManager::Singleton::Instance()->m_ServiceKeyMix.Get();
  const char* override = std::getenv("DROVANA_SERVICE_KEY_MIX");
  if (override && text != override) LOG_WARN << "DROVANA_SERVICE_KEY_MIX is not 80 hex digits and was ignored";
  // Two digits make one byte, high digit first: 1f gives 1 * 16 + 15 = 31. A pair that is cut off
  // or holds a character that is no hex digit becomes 0, while the other pairs still count.
  for (unsigned int i = 0; i < kSessionKeyMaterialSize; ++i) {
    int high = 2 * i + 1 < text.size() ? hexValue(text[2 * i]) : -1;
    int low = 2 * i + 1 < text.size() ? hexValue(text[2 * i + 1]) : -1;
    mix[i] = high < 0 || low < 0 ? 0 : static_cast<unsigned char>(high * 16 + low);
  }
}

EStatus DeriveSessionSecrets(const unsigned char* random, unsigned long length, SSessionSecrets& secrets) {
  if (!random || length < kSessionKeyMaterialSize) return eInvalidParam;
  unsigned char mix[kSessionKeyMaterialSize];
  GetServiceKeyMix(mix);
  unsigned char mixed[kSessionKeyMaterialSize];
  for (unsigned int i = 0; i < kSessionKeyMaterialSize; ++i) mixed[i] = random[i] ^ mix[i];
  // Bytes 0-15 are the decoder key, 16-31 the encoder key, 32-35 the decoder seed and 36-39 the
  // encoder seed. The other end has to use them crosswise, since what is deciphered here was
  // enciphered there.
  std::memcpy(secrets.decoderKey, mixed, 16);
  std::memcpy(secrets.encoderKey, mixed + 16, 16);
  std::memcpy(secrets.decoderSeed, mixed + 32, 4);
  std::memcpy(secrets.encoderSeed, mixed + 36, 4);
  std::memset(mixed, 0, sizeof(mixed));
  return eSuccess;
}

EStatus CreateSessionCodecs(unsigned short encodeType, const unsigned char* random, unsigned long length,
                            std::unique_ptr<IMsgEncoder>& encoder, std::unique_ptr<IMsgDecoder>& decoder) {
  // Cleared first, so that every early return leaves both outputs null and the caller never gets
  // half a pair.
  encoder.reset();
  decoder.reset();
  if (encodeType == 0 || length < kSessionKeyMaterialSize) return eSuccess;
  SSessionSecrets secrets;
  EStatus status = DeriveSessionSecrets(random, length, secrets);
  if (status != eSuccess) return status;
  // Held by the concrete base types because Initialize is not part of the interfaces; it is
  // virtual, so the compressing classes set up their compressors too.
  std::unique_ptr<CEncoder> newEncoder;
  std::unique_ptr<CDecoder> newDecoder;
  if (encodeType == 2) {
    newEncoder.reset(new CCompressEncoder);
    newDecoder.reset(new CCompressDecoder);
  } else {
    newEncoder.reset(new CEncoder);
    newDecoder.reset(new CDecoder);
  }
  status = newEncoder->Initialize(secrets.encoderKey, secrets.encoderSeed);
  if (status == eSuccess) status = newDecoder->Initialize(secrets.decoderKey, secrets.decoderSeed);
  // Wiped before the status is tested, so that the failure path clears the secrets as well.
  std::memset(&secrets, 0, sizeof(secrets));
  if (status != eSuccess) return status;
  encoder = std::move(newEncoder);
  decoder = std::move(newDecoder);
  return eSuccess;
}
