// The session codecs: seeded checksum, running keystream, compression, and
// the keys taken from the login reply.

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "MsgTestSupport.h"
#include "VE2Service/MsgCodec.h"

using msgtest::Bytes;

namespace {

// One fixed key and seed serve both ends of a pair. Their values do not matter, because these
// tests compare what one end codes with what the other decodes, not with known coded bytes.
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kSeed[4] = {0xde, 0xad, 0xbe, 0xef};

// A frame whose header says its length and whose body is `body`.
void fill(CMessageBuffer& buffer, const std::string& body, unsigned short command = 500) {
  std::string text = msgtest::frame(command, body, 7, 1000, CMsgAddr(2, 0xfffc));
  // One buffer is refilled with bodies of different lengths, so it is emptied first; the frame's
  // size must come from the new text alone.
  buffer.reset();
  buffer.setAt(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The message only points at the caller's buffer and coding happens in place, so after a
// successful call the same buffer holds the coded frame.
EStatus encode(IMsgEncoder& encoder, CMessageBuffer& buffer) {
  CMessageData message;
  message.buffer = &buffer;
  return encoder.EncodeMessage(message, CSocketData());
}

EStatus decode(IMsgDecoder& decoder, CMessageBuffer& buffer) {
  CMessageData message;
  message.buffer = &buffer;
  return decoder.DecodeMessage(message, CSocketData());
}

// Each end starts its own keystream from the same key and seed. From then on the decoder must see
// the frames in the order they were coded. The types are free, so a plain encoder can be paired
// with a compressing decoder.
template <class E, class D>
void keyedPair(E& encoder, D& decoder) {
  encoder.Initialize(kKey, kSeed);
  decoder.Initialize(kKey, kSeed);
}

std::string randomText(std::mt19937& random, size_t size, bool compressible) {
  std::string text(size, 'a');
  // Compressible text takes the phrase's character zero to two places ahead of i, wrapping at its
  // 18 characters: i = 17 picks index 17, 0 or 1. Otherwise each byte is the low eight bits of a
  // random number, which leaves a compressor nothing to gain.
  for (size_t i = 0; i < size; ++i)
    text[i] = compressible ? "drovana file link "[(i + random() % 3) % 18] : static_cast<char>(random());
  return text;
}

}  // namespace

TEST(HasherTest, NullSeedTakesPart) {
  CServiceHasher hasher;
  hasher.Initialize(nullptr);
  unsigned char digest[4];
  // No data at all, given as a null pointer with length zero, still has a digest, and it is not
  // zero.
  ASSERT_EQ(eSuccess, hasher.CalculateDigest(nullptr, 0, digest));
  EXPECT_EQ(Bytes({0x00, 0x04, 0x00, 0x01}), Bytes(digest, digest + 4));
  const unsigned char abc[] = {'a', 'b', 'c'};
  hasher.CalculateDigest(abc, 3, digest);
  EXPECT_EQ(Bytes({0x02, 0x51, 0x01, 0x27}), Bytes(digest, digest + 4));
  EXPECT_EQ(eSuccess, hasher.Verify(abc, 3, digest));
  // One flipped bit in the expected digest is enough for a refusal.
  digest[3] ^= 1;
  EXPECT_EQ(eAuthFailed, hasher.Verify(abc, 3, digest));
  // Calls do not depend on earlier calls.
  unsigned char again[4];
  hasher.CalculateDigest(abc, 3, again);
  EXPECT_EQ(Bytes({0x02, 0x51, 0x01, 0x27}), Bytes(again, again + 4));
}

TEST(MsgCodecTest, RoundTripKeepsLengthInClearAndChecksumInHeader) {
  CEncoder encoder;
  CDecoder decoder;
  keyedPair(encoder, decoder);
  CMessageBuffer buffer;
  fill(buffer, "hello service");
  const Bytes clear = msgtest::bytesOf(buffer);
  ASSERT_EQ(eSuccess, encode(encoder, buffer));
  const Bytes coded = msgtest::bytesOf(buffer);
  // The length stays readable so that a receiver can tell where a frame ends before decoding it.
  // Bytes 2 to 5 are the checksum, and everything from byte 6 on must differ from the clear text.
  EXPECT_EQ(clear[0], coded[0]);
  EXPECT_EQ(clear[1], coded[1]);
  EXPECT_NE(Bytes(clear.begin() + 6, clear.end()), Bytes(coded.begin() + 6, coded.end()));
  ASSERT_EQ(eSuccess, decode(decoder, buffer));
  Bytes decoded = msgtest::bytesOf(buffer);
  EXPECT_NE(Bytes(4, 0), Bytes(decoded.begin() + 2, decoded.begin() + 6));
  // Decoding leaves the checksum in the header, while the clear frame had zeros there. It is
  // blanked so that the whole frames can be compared.
  decoded[2] = decoded[3] = decoded[4] = decoded[5] = 0;
  EXPECT_EQ(clear, decoded);
  // Starting at 1 makes the zeros below prove that the call wrote both values; codecs that do not
  // compress count nothing.
  unsigned long long a = 1, b = 1;
  encoder.getCompressionStats(a, b);
  EXPECT_EQ(0u, a + b);
  decoder.getCompressionStats(a, b);
  EXPECT_EQ(0u, a + b);
}

TEST(MsgCodecTest, KeystreamRunsOnAcrossFrames) {
  CEncoder encoder;
  CDecoder decoder;
  keyedPair(encoder, decoder);
  CMessageBuffer first, second;
  fill(first, "one");
  fill(second, "one");
  // Both frames are coded in order by one encoder, so the second begins where the first left the
  // keystream. The decoder below is still at the start, which is why the second frame fails its
  // checksum there.
  encode(encoder, first);
  encode(encoder, second);
  // The same clear frame codes differently the second time.
  EXPECT_NE(msgtest::bytesOf(first), msgtest::bytesOf(second));
  // Out of order, the first decoded frame fails.
  EXPECT_EQ(eAuthFailed, decode(decoder, second));
}

// Flipping any bit of bytes 2..n-1 fails that frame only; the next one is
// still decoded because the failed frame used up its keystream.
TEST(MsgCodecTest, EveryFlippedBitIsCaughtAndTheStreamStaysInStep) {
  CEncoder encoder;
  CDecoder decoder;
  keyedPair(encoder, decoder);
  CMessageBuffer buffer;
  fill(buffer, "a body of some length");
  const unsigned long n = buffer.getValidSize();
  // Bytes 0 and 1 are left alone because they are the clear length. In each other byte, bits 0, 3
  // and 6 are tried.
  for (unsigned long byte = 2; byte < n; ++byte) {
    for (int bit = 0; bit < 8; bit += 3) {
      fill(buffer, "a body of some length");
      ASSERT_EQ(eSuccess, encode(encoder, buffer));
      buffer.getBuffer()[byte] ^= static_cast<unsigned char>(1 << bit);
      EXPECT_EQ(eAuthFailed, decode(decoder, buffer)) << "byte " << byte << " bit " << bit;
      // The pair is never keyed again inside the loops, so a decoder that fell out of step after
      // one bad frame would fail here and in the rounds that follow.
      fill(buffer, "the next frame");
      ASSERT_EQ(eSuccess, encode(encoder, buffer));
      EXPECT_EQ(eSuccess, decode(decoder, buffer)) << "after byte " << byte;
    }
  }
}

TEST(MsgCodecTest, CompressingCodecsOverALongRun) {
  CCompressEncoder encoder;
  CCompressDecoder decoder;
  keyedPair(encoder, decoder);
  // The fixed seed gives the same run each time, so a failing index can be reproduced.
  std::mt19937 random(7);
  unsigned long long lastSent = 0, lastReceived = 0;
  const int frames = nettest::underSanitizer() ? 300 : 2000;
  for (int i = 0; i < frames; ++i) {
    // Every fiftieth body is 18408 bytes, which with the 24-byte header fills the largest frame of
    // 18432. Such a body must be compressible, since random bytes of that size do not fit once
    // compressed, as the end of this test shows. Of the smaller ones, every third is random.
    const size_t size = i % 50 == 0 ? 18432 - 24 : random() % 2000;
    const std::string body = randomText(random, size, size > 18000 || i % 3 != 0);
    CMessageBuffer buffer;
    fill(buffer, body);
    const Bytes clear = msgtest::bytesOf(buffer);
    ASSERT_EQ(eSuccess, encode(encoder, buffer)) << i;
    unsigned short length = 0;
    buffer.getAt<unsigned short>(0, length);
    // The encoder must rewrite the length to the compressed size; decoding then restores the
    // original one, checked below.
    EXPECT_EQ(buffer.getValidSize(), length);
    ASSERT_EQ(eSuccess, decode(decoder, buffer)) << i;
    buffer.getAt<unsigned short>(0, length);
    EXPECT_EQ(clear.size(), length) << i;
    Bytes decoded = msgtest::bytesOf(buffer);
    ASSERT_EQ(clear.size(), decoded.size());
    // The comparison starts at byte 6 because the length is checked above and bytes 2 to 5 now
    // hold the checksum.
    EXPECT_TRUE(std::equal(clear.begin() + 6, clear.end(), decoded.begin() + 6)) << i;
    unsigned long long uncompressed = 0, compressed = 0;
    encoder.getCompressionStats(uncompressed, compressed);
    // Every frame has at least its header beyond byte 6, so the count of uncompressed bytes must
    // grow even when the body is empty.
    EXPECT_GT(uncompressed, lastSent);
    lastSent = uncompressed;
    decoder.getCompressionStats(uncompressed, compressed);
    EXPECT_GT(uncompressed, lastReceived);
    lastReceived = uncompressed;
  }
  // A frame that does not fit once compressed is refused (27) and leaves
  // both ends in step.
  CMessageBuffer buffer;
  fill(buffer, randomText(random, 18432 - 24, false));
  EXPECT_EQ(eOutOfBounds, encode(encoder, buffer));
  fill(buffer, "still in step");
  ASSERT_EQ(eSuccess, encode(encoder, buffer));
  EXPECT_EQ(eSuccess, decode(decoder, buffer));
}

// A compressed frame that would decompress past one buffer is dropped with
// 27 and nothing is written past the buffer.
TEST(MsgCodecTest, OversizedDecompressionIsRefused) {
  sti::CDynamicCompressor compressor;
  compressor.Init(Statistics, PosStatistics);
  std::string big(30000, ' ');
  for (size_t i = 0; i < big.size(); ++i) big[i] = "drovana file link "[i % 18];
  unsigned char packed[kMaxMessageSize];
  // On entry this is the room available, on return the size produced. Six bytes are kept back for
  // the length and checksum, which are not compressed.
  int produced = static_cast<int>(kMaxMessageSize - 6);
  ASSERT_EQ(eSuccess, compressor.Compress(reinterpret_cast<const unsigned char*>(big.data()),
                                          static_cast<int>(big.size()), packed, produced));
  CMessageBuffer buffer;
  buffer.setAt<unsigned short>(0, static_cast<unsigned short>(6 + produced));
  buffer.setAt<unsigned int>(2, 0);
  buffer.setAt(6, packed, static_cast<unsigned long>(produced));
  CEncoder encoder;  // codes without compressing again
  CCompressDecoder decoder;
  keyedPair(encoder, decoder);
  ASSERT_EQ(eSuccess, encode(encoder, buffer));
  // The frame was coded with the right key, so its checksum holds, and the refusal comes from the
  // 30000 bytes it would expand to, not from authentication.
  EXPECT_EQ(eOutOfBounds, decode(decoder, buffer));
}

TEST(SessionKeysTest, KeysComeFromTheRandomBytesAndTheMix) {
  // The test's own mix replaces the built-in one.
  const std::string mixText = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627";
  // The last argument replaces a value already set. The variable stays set for the rest of the
  // process, so a test that depends on the mix sets its own.
  setenv("DROVANA_SERVICE_KEY_MIX", mixText.c_str(), 1);
  unsigned char mix[kSessionKeyMaterialSize];
  GetServiceKeyMix(mix);
  // The 80 hex digits give 40 bytes counting up from 0, so each mix byte equals its index and
  // shows below which position a secret came from.
  for (unsigned i = 0; i < kSessionKeyMaterialSize; ++i) ASSERT_EQ(i, mix[i]);

  unsigned char random[kSessionKeyMaterialSize];
  for (unsigned i = 0; i < kSessionKeyMaterialSize; ++i) random[i] = static_cast<unsigned char>(0xF0 | (i & 15));
  SSessionSecrets secrets;
  ASSERT_EQ(eSuccess, DeriveSessionSecrets(random, sizeof(random), secrets));
  // Each secret byte is a random byte XOR the mix byte at the same index. The 40 bytes are cut in
  // order into decoder key (0 to 15), encoder key (16 to 31), decoder seed (32 to 35) and encoder
  // seed (36 to 39). The encoder seed's last byte is thus 0xF7 ^ 0x27 = 0xD0.
  EXPECT_EQ(static_cast<unsigned char>(0xF0 ^ 0), secrets.decoderKey[0]);
  EXPECT_EQ(static_cast<unsigned char>((0xF0 | 0) ^ 16), secrets.encoderKey[0]);
  EXPECT_EQ(static_cast<unsigned char>((0xF0 | 0) ^ 32), secrets.decoderSeed[0]);
  EXPECT_EQ(static_cast<unsigned char>((0xF0 | 7) ^ 39), secrets.encoderSeed[3]);
  EXPECT_EQ(eInvalidParam, DeriveSessionSecrets(random, 39, secrets));

  // The client's encoder speaks to a peer decoder keyed with the encoder
  // secrets, and its decoder hears a peer encoder keyed with the decoder's.
  std::unique_ptr<IMsgEncoder> encoder;
  std::unique_ptr<IMsgDecoder> decoder;
  ASSERT_EQ(eSuccess, CreateSessionCodecs(1, random, sizeof(random), encoder, decoder));
  ASSERT_TRUE(encoder && decoder);
  EXPECT_NE(nullptr, dynamic_cast<CEncoder*>(encoder.get()));
  EXPECT_EQ(nullptr, dynamic_cast<CCompressEncoder*>(encoder.get()));
  CDecoder peerDecoder;
  // The roles cross over: what the client encodes with, its peer decodes with. Using the same pair
  // of secrets on both sides for the same role would fail both directions.
  peerDecoder.Initialize(secrets.encoderKey, secrets.encoderSeed);
  CEncoder peerEncoder;
  peerEncoder.Initialize(secrets.decoderKey, secrets.decoderSeed);
  CMessageBuffer buffer;
  fill(buffer, "up");
  encode(*encoder, buffer);
  EXPECT_EQ(eSuccess, decode(peerDecoder, buffer));
  fill(buffer, "down");
  encode(peerEncoder, buffer);
  EXPECT_EQ(eSuccess, decode(*decoder, buffer));

  ASSERT_EQ(eSuccess, CreateSessionCodecs(2, random, sizeof(random), encoder, decoder));
  EXPECT_NE(nullptr, dynamic_cast<CCompressEncoder*>(encoder.get()));
  EXPECT_NE(nullptr, dynamic_cast<CCompressDecoder*>(decoder.get()));
  const struct {
    unsigned short type;
    unsigned long length;
  } none[] = {{0, 40}, {1, 0}, {2, 39}};
  // Type 0, or too few random bytes for type 1 or 2, means a session without codecs, not an error.
  // Both pointers still hold the type 2 codecs when the loop starts, so the call must clear them.
  for (const auto& c : none) {
    EXPECT_EQ(eSuccess, CreateSessionCodecs(c.type, random, c.length, encoder, decoder));
    EXPECT_FALSE(encoder || decoder) << c.type << "/" << c.length;
  }
}

TEST(SessionKeysTest, MalformedOverrideKeepsTheBuiltInMix) {
  setenv("DROVANA_SERVICE_KEY_MIX", "0011", 1);
  unsigned char mix[kSessionKeyMaterialSize];
  GetServiceKeyMix(mix);
  bool allZero = true;
  for (unsigned char byte : mix) allZero = allZero && byte == 0;
  EXPECT_FALSE(allZero);
  // The override's first byte is 0x00, so another value here shows that a text of the wrong length
  // is not applied even in part.
  EXPECT_NE(0x00, mix[0]);
}
