#include "checksum/crc32.h"

#if VEZ_WIDE_CRC
#include <string.h>
#if defined(__x86_64__)
#define VEZ_CRC_FOLDING 1
#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>
#endif
#endif

namespace vez {

uint32_t crc_register;
static uint32_t crc_table[256];

#if VEZ_WIDE_CRC
// Native builds take sixteen bytes a step: crc_slices[k][i] is the CRC of byte i followed by
// k + 1 zero bytes, so the sixteen table lookups of one step are independent. The small build
// keeps the one table and the plain loop.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wide CRC loads bytes little-endian");
static uint32_t crc_slices[15][256];

// The register after sixteen bytes are fed to it. Only the first four lookups wait for the
// register; the other twelve are combined apart, so the next step's can start early.
static inline uint32_t table_step(uint32_t crc, const uint8_t* bytes) {
    uint32_t w[4];
    memcpy(w, bytes, 16);
    const uint32_t rest = (crc_slices[10][w[1] & 0xFF] ^ crc_slices[9][(w[1] >> 8) & 0xFF] ^
                           crc_slices[8][(w[1] >> 16) & 0xFF] ^ crc_slices[7][w[1] >> 24]) ^
                          (crc_slices[6][w[2] & 0xFF] ^ crc_slices[5][(w[2] >> 8) & 0xFF] ^
                           crc_slices[4][(w[2] >> 16) & 0xFF] ^ crc_slices[3][w[2] >> 24]) ^
                          (crc_slices[2][w[3] & 0xFF] ^ crc_slices[1][(w[3] >> 8) & 0xFF] ^
                           crc_slices[0][(w[3] >> 16) & 0xFF] ^ crc_table[w[3] >> 24]);
    const uint32_t first = w[0] ^ crc;
    return rest ^ ((crc_slices[14][first & 0xFF] ^ crc_slices[13][(first >> 8) & 0xFF]) ^
                   (crc_slices[12][(first >> 16) & 0xFF] ^ crc_slices[11][first >> 24]));
}

#if VEZ_CRC_FOLDING
// Where the processor multiplies without carries (PCLMULQDQ), long runs are folded 64 bytes a
// step in four 128-bit lanes; the one lane left at the end is reduced by the table step.
//
// The arithmetic: the message is a polynomial over GF(2), its first bit (bit 0 of byte 0) the
// highest power. A 16-byte block loaded little-endian holds in bit j the coefficient of
// x^(127 - j); its low half H and high half L make the block H * x^64 + L. Moving a block
// forward by T bits multiplies it by x^T, and modulo P that is
//     H * (x^(T + 64) mod P) + L * (x^T mod P),
// two products of at most 64 by 32 bits, which fit one lane. A constant K of degree below 32
// is held the way the CRC register is (bit 31 - i the coefficient of x^i); the carry-less
// product of a half (bit j: x^(63 - j)) and K (bit j: x^(31 - j)) has in bit k the coefficient
// of x^(94 - k), which read as a lane (bit k: x^(127 - k)) is the true product times x^33.
// So the constants are x^(T + 31) mod P for H and x^(T - 33) mod P for L.
//
// x^n mod P in the register's form: x^0 is bit 31; multiplying by x shifts right, and x^32,
// which leaves at bit 0, is replaced by the rest of P, the polynomial constant (the same step
// as one bit of the bitwise CRC).
constexpr uint32_t x_power_mod_p(uint32_t n) {
    uint32_t value = 0x80000000u;
    for (; n != 0; --n) value = (value & 1) != 0 ? (value >> 1) ^ CRC_POLYNOMIAL : value >> 1;
    return value;
}
constexpr uint32_t FOLD_512_HIGH = x_power_mod_p(512 + 31);  // four lanes forward: H
constexpr uint32_t FOLD_512_LOW = x_power_mod_p(512 - 33);   // and L
constexpr uint32_t FOLD_128_HIGH = x_power_mod_p(128 + 31);  // one lane forward: H
constexpr uint32_t FOLD_128_LOW = x_power_mod_p(128 - 33);   // and L
static_assert(x_power_mod_p(32) == CRC_POLYNOMIAL, "x^32 mod P is the rest of P");

constexpr uint16_t FOLD_MINIMUM = 64;  // shorter runs take the table step only

static bool crc_folding_present_now;  // the processor has PCLMULQDQ (build_crc_table asks)
static bool crc_portable_forced;      // the test hook's choice

// One lane moved forward by the distance whose constants k holds (H's in its low half).
__attribute__((target("pclmul"))) static inline __m128i fold_lane(__m128i lane, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

// The register after count bytes (a multiple of 16, at least 64) are fed to it; the bytes
// are folded into one lane congruent to them (with the register added to the first four
// bytes, as the table step adds it) and that lane is fed through the table step from 0.
__attribute__((target("pclmul"))) static uint32_t fold_run(uint32_t crc, const uint8_t* bytes, uint16_t count) {
    const __m128i k512 = _mm_set_epi32(0, static_cast<int>(FOLD_512_LOW), 0, static_cast<int>(FOLD_512_HIGH));
    const __m128i k128 = _mm_set_epi32(0, static_cast<int>(FOLD_128_LOW), 0, static_cast<int>(FOLD_128_HIGH));
    const __m128i* in = reinterpret_cast<const __m128i*>(bytes);
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128(in), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = _mm_loadu_si128(in + 1);
    __m128i x2 = _mm_loadu_si128(in + 2);
    __m128i x3 = _mm_loadu_si128(in + 3);
    in += 4;
    for (count = static_cast<uint16_t>(count - 64); count >= 64; count = static_cast<uint16_t>(count - 64), in += 4) {
        x0 = _mm_xor_si128(fold_lane(x0, k512), _mm_loadu_si128(in));
        x1 = _mm_xor_si128(fold_lane(x1, k512), _mm_loadu_si128(in + 1));
        x2 = _mm_xor_si128(fold_lane(x2, k512), _mm_loadu_si128(in + 2));
        x3 = _mm_xor_si128(fold_lane(x3, k512), _mm_loadu_si128(in + 3));
    }
    x1 = _mm_xor_si128(fold_lane(x0, k128), x1);
    x2 = _mm_xor_si128(fold_lane(x1, k128), x2);
    x3 = _mm_xor_si128(fold_lane(x2, k128), x3);
    for (; count >= 16; count = static_cast<uint16_t>(count - 16), ++in)
        x3 = _mm_xor_si128(fold_lane(x3, k128), _mm_loadu_si128(in));

    uint8_t lane[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), x3);
    return table_step(0, lane);
}
#endif  // VEZ_CRC_FOLDING

void crc_use_portable(bool portable) {
#if VEZ_CRC_FOLDING
    crc_portable_forced = portable;
#else
    (void)portable;
#endif
}

bool crc_folding_present() {
#if VEZ_CRC_FOLDING
    return crc_folding_present_now;
#else
    return false;
#endif
}
#endif  // VEZ_WIDE_CRC

void build_crc_table() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ CRC_POLYNOMIAL : c >> 1;
        crc_table[i] = c;
    }
#if VEZ_WIDE_CRC
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = crc_table[i];
        for (int k = 0; k < 15; ++k) {
            c = crc_table[c & 0xFF] ^ (c >> 8);
            crc_slices[k][i] = c;
        }
    }
#if VEZ_CRC_FOLDING
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    crc_folding_present_now = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0;
#endif
#endif
}

void crc_start() { crc_register = CRC_INITIAL; }

bool crc_matches(uint32_t stored) { return (crc_register ^ 0xFFFFFFFFu) == stored; }

void crc_update(const uint8_t* bytes, uint16_t count) {
    // The register lives in a local for the loop and is written back once.
    uint32_t crc = crc_register;
#if VEZ_WIDE_CRC
#if VEZ_CRC_FOLDING
    if (count >= FOLD_MINIMUM && crc_folding_present_now && !crc_portable_forced) {
        const uint16_t folded = static_cast<uint16_t>(count & ~15u);
        crc = fold_run(crc, bytes, folded);
        bytes += folded;
        count = static_cast<uint16_t>(count - folded);
    }
#endif
    for (; count >= 16; count = static_cast<uint16_t>(count - 16), bytes += 16) crc = table_step(crc, bytes);
#endif
    for (uint16_t quads = count / 4; quads != 0; --quads, bytes += 4) {
        crc = crc_table[(crc ^ bytes[0]) & 0xFF] ^ (crc >> 8);
        crc = crc_table[(crc ^ bytes[1]) & 0xFF] ^ (crc >> 8);
        crc = crc_table[(crc ^ bytes[2]) & 0xFF] ^ (crc >> 8);
        crc = crc_table[(crc ^ bytes[3]) & 0xFF] ^ (crc >> 8);
    }
    for (uint16_t rest = count % 4; rest != 0; --rest, ++bytes) crc = crc_table[(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    crc_register = crc;
}

}  // namespace vez
