/*
 * Turns byte messages into a bit stream of literals and back references, and back again, carrying
 * state from one message to the next. The encoder finds earlier occurrences in a 4096-byte ring
 * through a hash of four bytes; the decoder repeats the same appends, so both rings stay alike.
 * The codes come from symbol counts and are rebuilt only between messages. Both ends must
 * therefore start from the same Init and handle the same messages in the same order. A failed
 * message puts the history, the counts and the rebuild counter back.
 */
#include "sti/DynamicCompressor.h"

#include <cstring>
#include <new>
#include <vector>

#include "sti/CompressorCodes.h"

namespace sti {

namespace {

typedef CDynamicCompressor::CHistoryBuffer::Position Position;
using namespace compressor_codes;

// Longest match that findMatch reports. A repeat of 100 bytes can go out as one match of 63 and
// one of 37.
constexpr int kMaxMatch = 63;
// Counted in uncompressed bytes, a number both ends know without sending anything extra. The test
// uses > and runs at the start of a message, so 16384 bytes do not yet cause a rebuild and 16385
// do.
constexpr unsigned long long kRebuildAfter = 16384;
// Unsigned, so that the modulo on positions gives a slot from 0 to kRing - 1.
constexpr unsigned int kRing = CDynamicCompressor::CHistoryBuffer::kSize;

}  // namespace

// Fixed pseudo-random values; they only steer which earlier occurrence a
// search finds, never the stream format.
const unsigned int CDynamicCompressor::CHistoryBuffer::hash_array[4][256] = {
    {
        0x81874549, 0xf9766d95, 0xe5406409, 0x9193219b, 0x75a28de3, 0x584fe089,
        0x88033ccb, 0x3b785c17, 0x6beb9b95, 0xccee1fd7, 0x1baf2fbd, 0x694af9e6,
        0x440669b2, 0xde0f1c42, 0x2a0332a2, 0xf478e859, 0x651cf2d3, 0x138cd125,
        0xc4b4c133, 0x288738e5, 0xce981712, 0xe2e6d0fb, 0xdd4a9961, 0x2d3bbed1,
        0xc11bb507, 0xfe3e8173, 0xf6a5d6da, 0x69d6d01d, 0x7eb2a517, 0x307a667c,
        0x17ae5d6e, 0xda09e02f, 0xc260cf72, 0x53f3539e, 0x8943d26b, 0x070ee4c2,
        0x49779e08, 0x57eb3a31, 0xcac78ef9, 0x28caa810, 0x44fb75d6, 0xe613cd57,
        0x008082e1, 0xfb4abbc2, 0xf68571e4, 0x83da412d, 0xffd9e08f, 0xc86748dd,
        0xd4f57dce, 0x8949221b, 0xf56072ff, 0xde49e5bf, 0x3cae5c63, 0x6ff95e05,
        0x6aafdd9d, 0x2234e5db, 0x478f1ffb, 0x4f7b70f8, 0x1cee928a, 0x339d762a,
        0x76d50f62, 0xb3cde3ea, 0x8e3f262d, 0xe87a0599, 0xdaa94633, 0x40187938,
        0xac8e4793, 0xecce30e4, 0x0d5ccc95, 0x1552bb22, 0xf6d4107a, 0xc6d1d75c,
        0x41cd4a49, 0xe2e85810, 0x6f8b7896, 0xc03b9d2b, 0x95222d72, 0xa0cb1204,
        0x1e2d71a9, 0x15ae61b6, 0x47a0b836, 0xf7a21448, 0xca4a552b, 0x08b533c2,
        0x2a025eed, 0xf051c7a0, 0xb06e11d4, 0xcc0cc299, 0xd4c846a6, 0x717af226,
        0x7bd32457, 0x4b32ddb1, 0xe7b5980a, 0x11d71a5e, 0xf749f4aa, 0xeace8c46,
        0xac07ee6d, 0xc3a083e0, 0xeb660b22, 0x52ef8546, 0x6da357c3, 0x36a72125,
        0xe3432537, 0x4f44eaa2, 0xe8af325e, 0x7d512de1, 0x93ec1546, 0x8e611ed0,
        0x6375eaac, 0xb3647acb, 0x43534747, 0x9ed0e083, 0xb080e65e, 0x423d66e1,
        0x0dd2e485, 0x3e395322, 0x86c99b35, 0x918499fa, 0x5c881f33, 0x14b13a58,
        0x8646a8bf, 0x91f25aad, 0x04a51f6c, 0x16efbe6e, 0x28f5501e, 0x797d2abe,
        0xb9e9b30a, 0xd81f99d2, 0xca96a7e2, 0xe2155b45, 0xdf997fda, 0x6181c55d,
        0x512096c2, 0x93be1e9a, 0xdb51d324, 0x42541907, 0x8d9866de, 0x8fe750ac,
        0xc4e1f69a, 0x804af801, 0x9e291aaa, 0x3269da46, 0x6482a651, 0xda87c47b,
        0x244a7f88, 0x5b554f15, 0x3a9d6c10, 0x37110223, 0x400d585d, 0x7f9793db,
        0xad2d8f7e, 0x88171def, 0x455d6778, 0xfcfdb776, 0x86c15302, 0xb594ae42,
        0x7a776b33, 0xd6bbefb0, 0x54db1fb6, 0x2c8f1891, 0xd2c53906, 0xc485f707,
        0x89ac0458, 0x225ca1ab, 0x81352932, 0x1b9d71c2, 0x88f9a39d, 0x91985979,
        0x700543f7, 0xded5e6cb, 0xc1f20164, 0x892ae733, 0x0539f272, 0xfe09a55b,
        0xc79df390, 0xb1333a9c, 0xc5a97bb6, 0x2c3ca665, 0x9f38ccc8, 0xb41ad0bc,
        0x45d3b666, 0x725f32d4, 0x02f4c78e, 0x22b30ba0, 0x5b4ef160, 0xf814d41e,
        0x15f0d3c1, 0xb78e7455, 0xc47d03cc, 0xf440f145, 0x30b7350a, 0xf9321789,
        0xf78b23f7, 0xa384718e, 0xecdf0c08, 0xaa43e105, 0xd2560077, 0x6315476e,
        0x34feaea1, 0x9df989d3, 0xf60bec5e, 0x6556e5cd, 0x709ae1f6, 0x64bf98a2,
        0xc5e65f3c, 0xf63ecf64, 0xcd10dac1, 0x8e3fd65a, 0x465dbca9, 0x8e09b7e1,
        0x11631576, 0x0b44877f, 0xa2cd23c5, 0xb941c491, 0xed8ae22f, 0xb7ccfae4,
        0xaf4a037f, 0x5061ccbb, 0x331ce9a3, 0x7e73be4e, 0xda6f8f9d, 0xc699523a,
        0xb7ecf1f4, 0xa23586be, 0x5bb83b8b, 0xf3b64fd3, 0xe325a4bb, 0x0aafb0fb,
        0x08eedd0b, 0x94d7097a, 0x42a781bf, 0x4199f3c2, 0xd5285717, 0x623616df,
        0x784f16d0, 0x6d0e331d, 0xdc2e9789, 0xf9e8e1c3, 0xbefc4f75, 0xa5670c88,
        0x115ad30d, 0xd1bdfdf0, 0xd5a31fbe, 0xb799d8c0, 0xaf6b783f, 0xd425a87f,
        0x0d522d82, 0x9e85e057, 0xe06c05e1, 0xb3d73537, 0x434b74a4, 0xef684c56,
        0x45af2943, 0x719f605e, 0xbfc793a7, 0x8bf55a24,
    },
    {
        0x96eebcff, 0x769f1267, 0x56bc0761, 0xe6a78cef, 0x0dd856ec, 0x1b8911bf,
        0x15167cbd, 0x7cc82a13, 0x31f208e0, 0xeff6e427, 0x04758325, 0x3dd8a979,
        0xa654d737, 0xf4bd463c, 0xe0ea4233, 0xc4835679, 0x15e48b2b, 0xa5c5005f,
        0x7c565f5e, 0xc6bcc238, 0x1a30cf2e, 0xaee870cc, 0x5265aef8, 0x065950c0,
        0xff573665, 0x4f2f8a4b, 0xff764f15, 0x47bc63fc, 0x2835c20a, 0x245ff9c0,
        0x073eb641, 0xdde0a9e7, 0x94246f21, 0xd1c670ba, 0xc4223436, 0x72b295a7,
        0x02abf608, 0xd51bc3f7, 0x35a80a9b, 0xa56b8654, 0xce63062c, 0x72f0e3ac,
        0x47e46cf2, 0xb699e84c, 0xeb338c7a, 0xde20c316, 0x53bf35fa, 0x3e21a7e7,
        0x22c8d2e5, 0x5c7a2164, 0x5c446a60, 0x9f96076d, 0x854386d6, 0x82f811d3,
        0xdc4a6317, 0xc43f44e3, 0x83277ba2, 0xcfe8d7e3, 0x369ba9c7, 0xb9296602,
        0x7998c2a5, 0x53e4dd52, 0xbb53a128, 0x4885872e, 0x5a77bc53, 0x3f830ae5,
        0x885a7710, 0xc7ea5c5a, 0x62fa756a, 0xfecc6c2b, 0xeb8fb429, 0x396663fc,
        0xff91e11a, 0x1b8e98fe, 0x3a19c52c, 0x3eb97b3e, 0xd4796535, 0x186d911d,
        0xb91f5f1b, 0x7bcd57ca, 0x5209c2fe, 0xc7256077, 0x6d839dea, 0x00123404,
        0x038a2269, 0xf73ceec2, 0xf1fc3d7d, 0xb7514204, 0xf617cf71, 0x47e2a763,
        0x2afcc7f5, 0x538247ce, 0xdbf42fb5, 0x46b7197f, 0xc3201173, 0xe1bcf60e,
        0x6fa8d944, 0xd8d96fab, 0xee865d9e, 0xf7d3393f, 0x36c0d310, 0xe5224d72,
        0x968a9103, 0xac49e463, 0x6d33b5d5, 0x54f795c0, 0x61cc755d, 0xe7b53b86,
        0x8612df26, 0x6bcfb0c0, 0x01b276c3, 0x2ccfacc6, 0x54a4c5e9, 0x0138c1d2,
        0x23fe5fba, 0x81249a6a, 0xef39684d, 0x47b044fe, 0x9bb1c3e7, 0xbaefa509,
        0x3b9c247d, 0x0d17b6f2, 0x2e798499, 0x9a9354e3, 0xe0b45bcd, 0x0c90026c,
        0x9d1af308, 0xc081e293, 0x1b0860bb, 0xc15bfaf8, 0x98492fde, 0xf47a9ed7,
        0xe04abe93, 0xa9da0419, 0x51a40c55, 0xb250f42f, 0xbb0dfc16, 0x968b6c97,
        0x78c52803, 0x650fd540, 0xada9f98f, 0x18cd5b20, 0x9ee18b03, 0x6ab5a9ba,
        0x612e53ab, 0x1741451a, 0x09cb4ee3, 0x8ee2a655, 0xa3ef5c71, 0x1e59fe5c,
        0xeb2829be, 0x2a976d4a, 0x37d337d4, 0xdb5390e6, 0x8fc6fd00, 0x255c9b8d,
        0x4bea8907, 0x26fe629a, 0x0d7c7d54, 0x291a80cc, 0xda4bb278, 0x182b0fb0,
        0x5ca26757, 0x5246284b, 0x6ad5a6c4, 0x9890d06e, 0xb52b81fe, 0x8fbfc51d,
        0x26f0e0e9, 0xc7e381ab, 0x711da885, 0xe83603dc, 0xeceafb24, 0x318fc962,
        0x7910026a, 0x67a0d665, 0x743401ef, 0x3bd88964, 0xa80e6557, 0x8081729a,
        0xde6eb4b0, 0x84fefb31, 0xc5bf8fe7, 0xbeeca5bb, 0x2cb06d1f, 0xd43958a4,
        0x974b06ac, 0xecaac48b, 0x48fc0b48, 0x12a862f2, 0x46f11c09, 0xebc69320,
        0x11b99e32, 0x143886db, 0xb69eb24a, 0xe6da8dd8, 0xb1ec251b, 0x738ec7c8,
        0x07e5261f, 0x1d43965c, 0x2d25c688, 0x92179dfe, 0xa60901ae, 0x7369b056,
        0x2c075b9a, 0x38f40c5d, 0x50808e90, 0xf17bfc43, 0x5a834041, 0x93f46caf,
        0xbd127028, 0x105a4e8a, 0xb4b5490d, 0xae52f483, 0x00ec07b2, 0x8ba8edc7,
        0xb0d0e883, 0x5fb04029, 0x338df337, 0x524955b5, 0xcacb20fd, 0x51cb9398,
        0xb9480523, 0xe49e6ddd, 0x264eeae8, 0x5909af6f, 0xa81448e4, 0x5d7f471e,
        0x81ecc687, 0x796f2799, 0x50cc9e36, 0x10af2052, 0x8f7e1e3f, 0x383c9d16,
        0x717602e8, 0x95a5d1d5, 0xff2ee39b, 0x5b1523c0, 0x098fda85, 0x3cef0864,
        0x6d3f03e3, 0xf513de0c, 0x84a76253, 0xbcd6d18e, 0xd21ae025, 0x13c0b0e3,
        0xb353c807, 0x3a731805, 0x63060c50, 0xa7395f01, 0x82f6771c, 0xd8979227,
        0xc75f9ebd, 0x78300fe7, 0x28458578, 0x9d292e5e,
    },
    {
        0x031d79f5, 0x01f5fe12, 0x4826aa85, 0x1fb245ec, 0x8c13273d, 0x4c00aedd,
        0xd58547c7, 0xaf4e4226, 0x21d49d34, 0x86a9d4ad, 0xc23e0c81, 0xb4228bcd,
        0xf8599b94, 0x37d6d484, 0xf96dd9bd, 0x4a5790f0, 0x0070c269, 0xb2c1fc1a,
        0x850a1989, 0x28986e51, 0x59c9a528, 0x342a8856, 0x2115d199, 0xa3dea66b,
        0x3f6c4ae7, 0x439210f2, 0x88719bb0, 0xec460509, 0x6d79c3d9, 0x10962096,
        0xd302e4bc, 0x2a0246c9, 0x82065234, 0x4932aac2, 0x2edd47a9, 0x1c142355,
        0x8dd422f4, 0x4986b2b4, 0x9da35a92, 0x041d7f1e, 0xcad1e644, 0xe416a064,
        0xadd7d2b9, 0xc63b6fc2, 0x61dec498, 0x0e0f50f4, 0xe7cb87ae, 0x980df5ae,
        0xa46a132e, 0x58f0cfaf, 0x2adceddf, 0x0e01c2e0, 0xb9ea68b7, 0x7e5b6085,
        0xf2f3597f, 0xe9562eb4, 0x828556e4, 0xf03e7c50, 0xe7084843, 0x2767695c,
        0xf5e0dcf0, 0x5f692410, 0xcc7b0684, 0x44435520, 0x1cf73040, 0x879616e9,
        0xfafe1171, 0xc83a04cb, 0xfcf3e519, 0x06dfa035, 0xdc62cab5, 0x5a210943,
        0x2dd3b8ca, 0x0decebf7, 0xf956c96a, 0xa4dcd470, 0x799466ad, 0xfca01eba,
        0x16b4a9cc, 0x5ac6edff, 0x1394a5e7, 0xfcc6373c, 0xb0cf65ea, 0x40cb2ef2,
        0x88365838, 0x90b5a118, 0x7dd02c9b, 0xa72ed7ab, 0x08bfcb11, 0x67d872c0,
        0x4f3caa38, 0x3df4d963, 0x15df50d6, 0x5ffd89f7, 0xc2988935, 0xf7e3b049,
        0x3f5fd89b, 0x0f5d68fa, 0x9f8370d8, 0x201901bf, 0x9f69d327, 0x1744836b,
        0xded9418a, 0xccb96505, 0x7fb86d32, 0xd2ce4909, 0xba97611e, 0x922bc3c3,
        0x73e78ba3, 0x67250d28, 0xd3274be4, 0x3b2a7e96, 0xa9462039, 0x8506ca73,
        0x9d97f9dc, 0x291a59bf, 0x67192916, 0xba1b9509, 0x927bf286, 0x3a37e1de,
        0x65fbc9ae, 0xedf3601f, 0x0415995c, 0xf4a4b37a, 0x3c77c1dd, 0xfd0dcfc4,
        0x24073781, 0x4ae9d31f, 0x9304673b, 0xdecf9558, 0xf3bc5648, 0x38c5993a,
        0xbaf00f7e, 0x9dd0ac7d, 0x7b1a8221, 0x353d7d83, 0x3a128d1b, 0x3ca57a3b,
        0xc7399f14, 0x29f2006a, 0xa33d012f, 0xe85edcd3, 0x20189445, 0x489ebe67,
        0x493a8d97, 0xd118e1a6, 0x5647240f, 0xeb1a5fdc, 0x883fcbee, 0xb510df31,
        0x7df8e5e5, 0x3f2f92a6, 0x49207a07, 0x9f44b9a7, 0xabeacc0e, 0xa7aa58a5,
        0xa14c8e23, 0xe29ff974, 0x718f80c9, 0x0d6c4b8b, 0x4755f82d, 0x246ffa3a,
        0xe0fbd9ca, 0xeca41cd2, 0x1ae3f226, 0x3b85f157, 0xe79efc6e, 0x57338dbd,
        0xd3eb0ec7, 0x6fcbc228, 0x214e1772, 0x8fc69f62, 0xf223e0a2, 0x2540477a,
        0x280d00ae, 0x8b928a99, 0xfb6ddba7, 0xcbbdb310, 0x5035d656, 0x219460e7,
        0x34b16207, 0xa74cc68d, 0xbbaf1358, 0xa9abc60e, 0x0c61f03e, 0x169fd004,
        0x66bf9113, 0x1151095f, 0xebd0fd7d, 0xaa8e8725, 0x7017d407, 0x01c0d329,
        0xfe9bcd0a, 0x1c51f39a, 0x30ee828f, 0x739c059d, 0x9ac8f1ed, 0xba86525f,
        0x303f03a1, 0xd481f65f, 0xc0fef77c, 0xcb8a267c, 0x15561a2c, 0x88153d1a,
        0xa65f6e90, 0xf41b664d, 0x51c02660, 0x15e5915d, 0x4b171cc7, 0x49fbea15,
        0x20cccbbb, 0x221ea169, 0xc8a35aab, 0x2ad3c892, 0xfe28101c, 0x65248e99,
        0x99762c55, 0xdcc285f9, 0xef8426c0, 0xc1d1da3c, 0x61354a50, 0x03aa9e3c,
        0x1a9eeffe, 0x09d2ae37, 0x7f62a42d, 0x02eeef6e, 0x0b228d7a, 0x34ffdba6,
        0xb7bdafb1, 0xd953151e, 0x709ed075, 0x096411c8, 0x690deef4, 0xf50c23d1,
        0x7e1ffc83, 0x0e860962, 0xf4021624, 0x70b642d8, 0x7249c701, 0x5b19eb21,
        0x78088e71, 0xf2f15751, 0x5be10155, 0xfbfeb195, 0xead1be23, 0x71a0b6fc,
        0x2ea4bcda, 0xf150efbe, 0xe6090bf4, 0xf9c41f13, 0xd6afcc5d, 0x9c23823a,
        0x12fd2993, 0xadd0dfae, 0x00bb90c7, 0x401a2f0f,
    },
    {
        0xd3ebbf39, 0x416dd52d, 0xc5fee8e8, 0x0d0a2fc3, 0xdc0ccb35, 0x2ce3d3e8,
        0xc06bc112, 0x05983346, 0x92cade47, 0x171669fc, 0x40ab95bb, 0x92c20b5c,
        0xb91d0d5b, 0x85ac0ed2, 0xdb30e817, 0x7f5f05a1, 0x64d222b1, 0x3882eb04,
        0x39f371be, 0x1be063f0, 0x5e15ddab, 0x9558adc0, 0x09e7dfe4, 0x2ebea559,
        0x78bb9e38, 0x5a20ae83, 0x35830d03, 0x4982374e, 0x164ff8fb, 0x3986208b,
        0xded8ff3c, 0xc0bbcaba, 0xafa26c1a, 0xd5524000, 0xc10b05b0, 0x09e6f2f5,
        0xc180c6b2, 0x0cd74124, 0xbdf9a279, 0x1a6a35b3, 0x9ac49ae3, 0x9cc132be,
        0x7507f175, 0xa8fd8438, 0xc64fa824, 0x4334296c, 0x96c0dfb8, 0x0ae8c674,
        0x4fd2396b, 0x3075dfd4, 0xe18131b6, 0xd3fb2b52, 0xc1e69eee, 0x6b48418a,
        0x804f7712, 0xd4786280, 0x88c7b992, 0xd10fc319, 0x94170859, 0xf5fccdab,
        0xb24561f3, 0xc62dccf0, 0x4fc4a6cd, 0x760b9868, 0x5411d68b, 0xf2d47e88,
        0x4e8e54e4, 0xf2762d33, 0x79254cf1, 0x900576fa, 0x889dddc4, 0xcad9bef6,
        0x463904b6, 0xddc4ad6c, 0xac737fe9, 0xf5d3053d, 0xcb1eb473, 0xff7472eb,
        0x786e30e1, 0xda042baa, 0xb719fcf5, 0xe27d22e6, 0x094b5302, 0xef39bfd3,
        0x37c868cf, 0x6790b3c0, 0xf4ed76f4, 0xc3560740, 0x928e7c5c, 0x90cc6af6,
        0x2265c1e6, 0x5eb727b9, 0x9024108d, 0x89b15bef, 0xe26cb888, 0x2d1892a4,
        0x4890f1b4, 0x6df0bb82, 0x8486ce24, 0x15744cd6, 0xbb85bf68, 0x4bf78936,
        0x726ccdff, 0x79efd3a9, 0xa25c23e8, 0x8091af2d, 0x11063a67, 0x5ba5c2b8,
        0xa9388705, 0xea966414, 0x9ff5b69d, 0xf68da547, 0x6e4fd1d1, 0x8ebd5b1a,
        0x3aaaf688, 0x635f160e, 0x480844f3, 0x30a297f9, 0x42fbcbcc, 0xa76e20c7,
        0x7d08129d, 0xc7f3bff8, 0xe19d16fe, 0x3a368cf8, 0x4ab32b62, 0xa3d87c92,
        0x52434540, 0x50842486, 0xdb3f7688, 0x1885bd50, 0x3716a5bf, 0x5929f4cb,
        0xb17230a0, 0x575ae0b4, 0x15f0cd6d, 0x3b55073e, 0x048b11c2, 0xf202d012,
        0x7248abd4, 0xd8ef77d2, 0xafbd110d, 0xd32d5f7d, 0x0cfa8a32, 0xc4f634ff,
        0x762f08f4, 0x7b63d589, 0xc94b9244, 0x226ed0e5, 0xb2d58cae, 0x0ffd7069,
        0x1c80c5c9, 0x6d3b415e, 0x310e5c84, 0x5e80ff7c, 0xfca63350, 0x35f4fd00,
        0xae72aff4, 0xcc5b011d, 0x01969cb0, 0x31e9d45f, 0x0fcb5ed8, 0x3be8dc84,
        0x39a5e338, 0x9f2e5199, 0x44414392, 0xe4c2eb3b, 0xa2e955e6, 0x34216623,
        0xc784c09c, 0x49b03a15, 0xe9a7a83d, 0xb6e9a46c, 0x86e6d5e4, 0xcadc2aa4,
        0x9abd9264, 0x48ad3630, 0x753306b7, 0x0b5fac89, 0x91f70431, 0xf08d2ab3,
        0x1e790f20, 0x094ef321, 0x14b9da79, 0x178c98b3, 0xd7067b8b, 0x326a7c21,
        0x2d24fbf9, 0xfa5171a9, 0xf015487d, 0x2f14500a, 0x5402c062, 0x67c461d3,
        0xf139c2ae, 0xeb7be8c6, 0xfefa5fac, 0x888b60dc, 0xd8ec6593, 0x0c7c7f3d,
        0xd262e111, 0xda88603e, 0xe3ea5901, 0x839e4ba3, 0xe179a2c4, 0x95917a2b,
        0x28ce7702, 0xf2a2ca72, 0x4d2fd312, 0xa2a5b3d0, 0xb24fb3f4, 0xb9916819,
        0x4a7b5a1b, 0x326cffcc, 0x4ed202d4, 0xa8482a19, 0xa2c11e15, 0x0cf4e76a,
        0x167d8699, 0x164f2ac6, 0xf01db013, 0x85838f45, 0xc03a8475, 0x2eb30ed0,
        0x82c052e6, 0x8ac0356c, 0x8570ef35, 0x856d8764, 0x0720e21a, 0xaaf76cc4,
        0xc63f351f, 0x89531e91, 0xb5ff07dd, 0x548b6bc2, 0x49030c70, 0x265a8405,
        0x7d96a284, 0xe152b5a0, 0x447c2706, 0x4139bdc9, 0x77d4d55b, 0x64198aa3,
        0x16715bef, 0x369cc918, 0x8a78b1bd, 0x0a2e085a, 0x95cc6831, 0xd67ca069,
        0x57700f88, 0xc9154677, 0x270a92da, 0xe3de3fde, 0x2a7c369d, 0x6e122839,
        0x49fe6d5e, 0x9bc4b998, 0x262de428, 0xf8842e3e,
    },
};

CDynamicCompressor::CHistoryBuffer::CHistoryBuffer() { Init(); }

void CDynamicCompressor::CHistoryBuffer::Init() {
  // A cleared history reads as 4096 zero bytes, so early matches may reach
  // into them at both ends alike.
  std::memset(m_ring, 0, sizeof(m_ring));
  m_position = Position();
  // Nothing is filed yet. The position just before the start lies outside the window that
  // findMatch accepts in a fresh history, so an unused bucket reads as no match.
  for (int i = 0; i < kHashHeads; ++i) m_heads[i] = Position().prev();
}

// Preloads the history with the first 4096 bytes of data at most; anything after them is ignored.
// A null pointer leaves the cleared history.
void CDynamicCompressor::CHistoryBuffer::Init(const unsigned char* data, unsigned long length) {
  Init();
  if (data == nullptr) return;
  append(data, length < static_cast<unsigned long>(kSize) ? length : static_cast<unsigned long>(kSize));
}

// Overwrites the oldest byte of the ring and files the four-byte string that this byte completes.
// A bucket keeps just its latest string, so a search has a single candidate and older ones are
// forgotten.
void CDynamicCompressor::CHistoryBuffer::append(unsigned char byte) {
  m_ring[m_position.get() % kRing] = byte;
  ++m_position;
  // Start of the four bytes that end with this one, plus 4096.
  const Position start = m_position + static_cast<unsigned short>(4092);
  // The extra 4096 is one whole ring, so it changes no slot number but keeps the sum from dropping
  // below zero near the start. With m_position at 1, start is 4093 and the string covers slots
  // 4093, 4094, 4095 and 0: three cleared bytes and the new one.
  m_heads[calcHash(start)] = start;
}

// Goes byte by byte so that each string inside the block, and those reaching back across its
// start, gets filed.
void CDynamicCompressor::CHistoryBuffer::append(const unsigned char* data, unsigned long length) {
  for (unsigned long i = 0; i < length; ++i) append(data[i]);
}

// Wraps each index on its own, because the four bytes may straddle the end of the ring. Must give
// the same result as the overload below for the same bytes: append files with this one and
// findMatch looks up with the other, so a difference would lose matches without any error.
unsigned int CDynamicCompressor::CHistoryBuffer::calcHash(Position position) const {
  const unsigned int p = position.get();
  return (hash_array[0][m_ring[p % kRing]] ^ hash_array[1][m_ring[(p + 1u) % kRing]] ^
          hash_array[2][m_ring[(p + 2u) % kRing]] ^ hash_array[3][m_ring[(p + 3u) % kRing]]) &
         0x3FFu;
}

// Reads data[0] to data[3], so the caller must have four bytes left. One table per byte place
// makes the order of the bytes count; with a single table, "abcd" and "dcba" would share a bucket.
// The mask yields 0 to 1023, and m_heads must have an entry for each.
unsigned int CDynamicCompressor::CHistoryBuffer::calcHash(const unsigned char* data) {
  return (hash_array[0][data[0]] ^ hash_array[1][data[1]] ^ hash_array[2][data[2]] ^ hash_array[3][data[3]]) &
         0x3FFu;
}

// Looks up the one candidate for the coming bytes and measures how far it really agrees. Different
// strings can share a bucket, so eSuccess may come with a length of 0 or one too short to use;
// callers go by the length. On eNotFound both results are 0.
EStatus CDynamicCompressor::CHistoryBuffer::findMatch(const unsigned char* data, int available, int& length,
                                                      int& distance) const {
  length = 0;
  distance = 0;
  const int maximum = available < kMaxMatch ? available : kMaxMatch;
  const Position head = m_heads[calcHash(data)];
  // Stored starts carry an extra 4096, so the window runs from m_position, the oldest byte still
  // held, up to newest. With m_position at 5000 and a head of 9000, newest is 9096 and the
  // distance is 96.
  const Position newest = m_position + static_cast<unsigned short>(4096);
  // Older than the ring holds, or not written yet.
  if (head < m_position || head > newest) return eNotFound;
  distance = (newest - head).get();
  length = calcMatchSize(data, maximum, head);
  return eSuccess;
}

int CDynamicCompressor::CHistoryBuffer::calcMatchSize(const unsigned char* data, int maximum,
                                                      Position head) const {
  const int distance = (m_position + static_cast<unsigned short>(4096) - head).get();
  // A match never runs into the bytes it produces.
  const int limit = maximum < distance ? maximum : distance;
  const unsigned int start = head.get();
  int count = 0;
  while (count < limit && data[count] == m_ring[(start + static_cast<unsigned int>(count)) % kRing]) ++count;
  return count;
}

// Copies a match out of the ring without changing the history. The caller appends the bytes
// afterwards.
void CDynamicCompressor::CHistoryBuffer::decodeMatch(int distance, int length, unsigned char* output) const {
  const Position from = m_position + static_cast<unsigned short>(4096) - Position(static_cast<unsigned short>(distance));
  // Adding a whole ring before subtracting keeps the start from going negative. With m_position at
  // 10 and a distance of 20 the index is 4086, and a length of 12 reads slots 4086 to 4095 and
  // then 0 and 1.
  unsigned int index = from.get() % kRing;
  for (int i = 0; i < length; ++i) {
    output[i] = m_ring[index];
    index = (index + 1u) % kRing;
  }
}

// The counter starts one past the limit, so the first message builds the codes before anything is
// coded with them.
CDynamicCompressor::CDynamicCompressor()
    : m_uncompressed(0), m_compressed(0), m_bytesSinceRebuild(kRebuildAfter + 1) {}

CDynamicCompressor::~CDynamicCompressor() = default;

// Starts the stream afresh but keeps the byte totals that getCompressionStats reports. The counter
// goes past the limit so that the next message builds its codes from the statistics set here.
EStatus CDynamicCompressor::Init() {
  m_history.Init();
  m_literals.setStatistics(nullptr);
  m_distances.setStatistics(nullptr);
  m_bytesSinceRebuild = kRebuildAfter + 1;
  return eSuccess;
}

EStatus CDynamicCompressor::Init(const int* literalCounts, const int* distanceCounts) {
  m_history.Init();
  m_literals.setStatistics(literalCounts);
  m_distances.setStatistics(distanceCounts);
  m_bytesSinceRebuild = kRebuildAfter + 1;
  return eSuccess;
}

// Primes the history and the counts with sample data, so that the first real message can already
// refer back to it. Both ends need the same sample and the same counts. After a successful run the
// ring ends with the last bytes of the sample, up to 4096, since doCompress appends all it codes.
EStatus CDynamicCompressor::Init(unsigned char* sample, unsigned long length, const int* literalCounts,
                                 const int* distanceCounts) {
  if (sample == nullptr) length = 0;
  // Keeps the scratch size within the int that the stream is given: at the limit of 268435455
  // bytes the size is 1073741828.
  if (length > 0x7FFFFFFFul / 8) return eInvalidParam;
  m_history.Init(sample, length);
  m_literals.setStatistics(literalCounts);
  m_distances.setStatistics(distanceCounts);
  // The trial run encodes, on the receiving end too, so the codes are built for encoding here.
  // Codes for decoding come from the rebuild that is forced before the first message.
  m_literals.build(false);
  m_distances.build(false);
  // Run the sample through once so that its bytes and symbols count; the
  // output goes nowhere. Room for every byte as a literal of the longest
  // possible code, so the run cannot stop half way.
  std::vector<unsigned char> scratch;
  scratch.resize(length * 4 + 8);
  CBitStream stream(scratch.data(), static_cast<int>(scratch.size()), false);
  const EStatus status = doCompress(sample, static_cast<int>(length), &stream);
  // The run itself used codes made from the starting counts. Marking a rebuild as due lets the
  // first message profit from what the sample added.
  m_bytesSinceRebuild = kRebuildAfter + 1;
  return status;
}

// Must run before rebuildIfDue: that call resets the counter to 0, and a snapshot taken later
// would no longer show that a rebuild was due. There is one snapshot, so each message replaces the
// last one's.
void CDynamicCompressor::takeSnapshot() {
  m_saved.history = m_history;
  std::memcpy(m_saved.literalCounts, m_literals.counts(), sizeof(m_saved.literalCounts));
  std::memcpy(m_saved.distanceCounts, m_distances.counts(), sizeof(m_saved.distanceCounts));
  m_saved.bytesSinceRebuild = m_bytesSinceRebuild;
}

void CDynamicCompressor::restoreSnapshot() {
  m_history = m_saved.history;
  m_literals.setStatistics(m_saved.literalCounts);
  m_distances.setStatistics(m_saved.distanceCounts);
  // A rebuild made for the failed message is made again, from the same
  // counts, before the next one.
  m_bytesSinceRebuild = m_saved.bytesSinceRebuild;
}

// Called at the start of a message only, since codes changing halfway through would force the
// other end to switch at the very same symbol. One counter serves both coders, which are rebuilt
// together.
void CDynamicCompressor::rebuildIfDue(bool forDecoding) {
  if (m_bytesSinceRebuild <= kRebuildAfter) return;
  m_literals.build(forDecoding);
  m_distances.build(forDecoding);
  m_bytesSinceRebuild = 0;
}

// outputLength brings in the capacity and returns the number of bytes written; it is 0 on every
// failure, though output may then hold part of a message. An input that does not fit can be tried
// again with a larger buffer, because the state has been put back.
EStatus CDynamicCompressor::Compress(const unsigned char* input, int inputLength, unsigned char* output,
                                     int& outputLength) {
  const int capacity = outputLength;
  outputLength = 0;
  if (inputLength < 0 || (input == nullptr && inputLength > 0)) return eInvalidParam;
  // Even an empty input writes an end marker, so a capacity of 0 cannot succeed. Bad arguments are
  // turned away before the snapshot, while the state is still untouched.
  if (capacity <= 0 || output == nullptr) return eOutOfBounds;

  // Work on the live state and put it back on failure: a message that is
  // not sent must not advance this end past the other one.
  takeSnapshot();
  rebuildIfDue(false);
  CBitStream stream(output, capacity, false);
  const EStatus status = doCompress(input, inputLength, &stream);
  if (status != eSuccess) {
    restoreSnapshot();
    return status;
  }
  outputLength = stream.getByteLength();
  // Adds the input size, not the compressed size, to match what Decompress adds for the same
  // message. If the two differed, the ends would rebuild at different messages and fall out of
  // step.
  m_bytesSinceRebuild += static_cast<unsigned long long>(inputLength);
  m_uncompressed += static_cast<unsigned long long>(inputLength);
  m_compressed += static_cast<unsigned long long>(outputLength);
  return eSuccess;
}

// Takes one whole message as Compress produced it. outputLength brings in the capacity, with a
// negative value read as 0, and returns the decoded size. Messages must arrive in the order they
// were compressed, as each one continues the history and counts left by the one before.
EStatus CDynamicCompressor::Decompress(const unsigned char* input, int inputLength, unsigned char* output,
                                       int& outputLength) {
  const int capacity = outputLength < 0 ? 0 : outputLength;
  outputLength = 0;
  if (inputLength < 0 || (input == nullptr && inputLength > 0)) return eInvalidParam;
  if (output == nullptr && capacity > 0) return eInvalidParam;

  takeSnapshot();
  rebuildIfDue(true);
  // A reading stream never writes through its buffer pointer.
  CBitStream stream(const_cast<unsigned char*>(input), inputLength, true);
  int produced = 0;
  const EStatus status = doDecompress(stream, output, capacity, produced);
  if (status != eSuccess) {
    // Bytes may have been appended and symbols counted before the failure. Left in place, they
    // would have the next message read against a history the sender never had.
    restoreSnapshot();
    return status;
  }
  outputLength = produced;
  m_bytesSinceRebuild += static_cast<unsigned long long>(produced);
  m_compressed += static_cast<unsigned long long>(inputLength);
  m_uncompressed += static_cast<unsigned long long>(produced);
  return eSuccess;
}

// Walks the input once, choosing at each step between a literal and a match, and closes with the
// end marker. An error returns at once and leaves the history partly advanced, which Compress
// undoes through restoreSnapshot.
EStatus CDynamicCompressor::doCompress(const unsigned char* input, int length, CBitStream* stream) {
  int p = 0;
  while (p < length) {
    int matchLength = 0;
    int matchDistance = 0;
    // The status is not needed: the length stays 0 when nothing is found or no search is made, and
    // the byte then goes out as a literal. The last few bytes, when fewer than kMinMatch, always
    // take that path.
    if (length - p >= kMinMatch) m_history.findMatch(input + p, length - p, matchLength, matchDistance);
    if (matchLength >= kMinMatch) {
      // One step of deferral: a longer match one byte on wins over this one.
      if (length - p >= kMinMatch + 1) {
        int nextLength = 0;
        int nextDistance = 0;
        m_history.findMatch(input + p + 1, length - p - 1, nextLength, nextDistance);
        // A tie keeps the match at hand. With 5 bytes matching here and 7 from the next byte on, a
        // literal plus the longer match covers 8 bytes. The longer match is then taken without
        // looking ahead again.
        if (matchLength < nextLength) {
          const EStatus status = encodeSymbol(input[p], stream);
          if (status != eSuccess) return status;
          m_history.append(input[p]);
          ++p;
          matchLength = nextLength;
          // nextDistance was measured before input[p] entered the history. That append moved the
          // position on by one, so a distance of 10 has become 11.
          matchDistance = nextDistance + 1;
        }
      }
      const EStatus status = encodeMatch(matchLength, matchDistance, stream);
      if (status != eSuccess) return status;
      // Appended only after encoding, because the distance counts back from the position before
      // the match, where the decoder stands when it reads it.
      m_history.append(input + p, static_cast<unsigned long>(matchLength));
      p += matchLength;
    } else {
      const EStatus status = encodeSymbol(input[p], stream);
      if (status != eSuccess) return status;
      m_history.append(input[p]);
      ++p;
    }
  }
  return encodeSymbol(kEndOfMessage, stream);
}

EStatus CDynamicCompressor::encodeSymbol(int symbol, CBitStream* stream) {
  return m_literals.encodeSymbol(symbol, *stream);
}

// The length goes first because the decoder already has it when it calls decodeMatch, which then
// reads the distance.
EStatus CDynamicCompressor::encodeMatch(int length, int distance, CBitStream* stream) {
  const EStatus status = encodeLength(length, stream);
  if (status != eSuccess) return status;
  return encodePosition(distance, stream);
}

// Lengths share a coder with the literals and the end marker, so no separate flag is needed to
// announce a match.
EStatus CDynamicCompressor::encodeLength(int length, CBitStream* stream) {
  return EncodeMatchLength(m_literals, length, stream);
}

// append files no start closer than 4 bytes back, so 4 is taken off to begin the coded values at
// 0: a distance of 4 is sent as 0 and 100 as 96. decodePosition adds it back.
EStatus CDynamicCompressor::encodePosition(int distance, CBitStream* stream) {
  return EncodeBitCounted(m_distances, static_cast<unsigned int>(distance - 4), stream);
}

// The sign is tested before 4 is added; otherwise a failure value of -1 would pass for a distance
// of 3.
int CDynamicCompressor::decodePosition(CBitStream& stream) {
  const long value = DecodeBitCounted(m_distances, stream);
  return value < 0 ? -1 : static_cast<int>(value) + 4;
}

// output must have room for length bytes. The copy comes first, since appending overwrites the
// oldest slots, which a distant match may still have to read. The append then files the same
// strings as on the sending side.
EStatus CDynamicCompressor::decodeMatch(int length, CBitStream& stream, unsigned char* output) {
  const int distance = decodePosition(stream);
  if (distance < 0) return eOutOfBounds;
  m_history.decodeMatch(distance, length, output);
  m_history.append(output, static_cast<unsigned long>(length));
  return eSuccess;
}

// DecodeMessage runs the loop and calls back for literals and for matches. Both callbacks extend
// the history at once, because a later match in the same message may refer to those bytes. The
// stream is captured by reference so that the distance is read from where the length ended.
EStatus CDynamicCompressor::doDecompress(CBitStream& stream, unsigned char* output, int capacity,
                                         int& produced) {
  return DecodeMessage(
      m_literals, stream, output, capacity, produced, [this](unsigned char byte) { m_history.append(byte); },
      [this, &stream](int length, unsigned char* at) { return decodeMatch(length, stream, at); });
}

// getStatistics takes the size before the array, the reverse of the parameter order here.
void CDynamicCompressor::GetState(int*& literalCounts, int& literalSymbols, int*& distanceCounts,
                                  int& distanceClasses) {
  m_literals.getStatistics(literalSymbols, literalCounts);
  m_distances.getStatistics(distanceClasses, distanceCounts);
}

// Totals cover successful messages only, with both directions added together. Init does not reset
// them, and the sample it runs through is not counted.
void CDynamicCompressor::getCompressionStats(unsigned long long& uncompressed,
                                             unsigned long long& compressed) const {
  uncompressed = m_uncompressed;
  compressed = m_compressed;
}

}  // namespace sti
