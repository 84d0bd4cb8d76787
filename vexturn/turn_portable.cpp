// The portable kernel, for every CPU: the wide walk, with a block of 64
// source rows by 16 bytes turned in 64-bit words, as the bit block turns
// vectors. A word holds its 8 bytes lowest first whatever the machine's
// byte order: each is loaded and stored whole and, on a big-endian
// machine, its bytes swapped, so that the same bytes come out everywhere.
// A word put together a byte at a time is 8 loads and 7 ORs that GCC does
// not merge.
#include "vexturn/turn_wide.h"

namespace {

inline uint64_t in_little_endian(uint64_t word)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(word);
#else
    return word;
#endif
}

inline uint64_t load_word(const uint8_t *p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return in_little_endian(word);
}

inline void store_word(uint8_t *p, uint64_t word)
{
    word = in_little_endian(word);
    std::memcpy(p, &word, sizeof word);
}

// a's piece u + S and b's piece u trade places, for every piece u with S
// clear, pieces being bits of each byte (BITS 1) or bytes (BITS 8): the
// rounds of a transpose across 8 words.
template <int S, int BITS>
inline void exchange(uint64_t &a, uint64_t &b)
{
    const uint64_t bits_mask = S == 4 ? 0x0F0F0F0F0F0F0F0Full : S == 2 ? 0x3333333333333333ull : 0x5555555555555555ull;
    const uint64_t bytes_mask = S == 4 ? 0x00000000FFFFFFFFull : S == 2 ? 0x0000FFFF0000FFFFull : 0x00FF00FF00FF00FFull;
    uint64_t t = ((a >> (S * BITS)) ^ b) & (BITS == 1 ? bits_mask : bytes_mask);
    b ^= t;
    a ^= t << (S * BITS);
}

// 8 rows of 8 bytes, x[k] row k, into x[i]: byte j the destination byte of
// pixel i of source byte j, row 0 in its top bit.
inline void transpose_bits(uint64_t x[8])
{
    for (int v = 0; v < 8; ++v)
        if (!(v & 4))
            exchange<4, 1>(x[7 - v], x[3 - v]);
    for (int v = 0; v < 8; ++v)
        if (!(v & 2))
            exchange<2, 1>(x[7 - v], x[5 - v]);
    for (int v = 0; v < 8; ++v)
        if (!(v & 1))
            exchange<1, 1>(x[7 - v], x[6 - v]);
}

// x[g] byte j into x[j] byte g.
inline void transpose_bytes(uint64_t x[8])
{
    for (int g = 0; g < 8; ++g)
        if (!(g & 4))
            exchange<4, 8>(x[g], x[g + 4]);
    for (int g = 0; g < 8; ++g)
        if (!(g & 2))
            exchange<2, 8>(x[g], x[g + 2]);
    for (int g = 0; g < 8; ++g)
        if (!(g & 1))
            exchange<1, 8>(x[g], x[g + 1]);
}

struct WordBlock {
    static const int ROWS = 64;
    static const int LANE_ROWS = 64;
    static int lane_row(int p) { return p; }
    static void gather64(uint8_t *into, const uint8_t *row)
    {
        for (int i = 0; i < 4; ++i)
            copy16(into + i * STRIP_SIZE, row + 16 * i);
    }
    // Each half of the strip's 16 bytes on its own: 8 blocks of 8 rows
    // through the bit transpose, then for each pixel the 8 blocks' words
    // through the byte transpose, which gives the 8 bytes of one
    // destination row.
    static void turn(const uint8_t *group, uint8_t *staged, int64_t m)
    {
        uint8_t *at = staged + ROWS / 8 * m;
        for (int half = 0; half < 2; ++half) {
            uint64_t turned[8][8];  // [pixel][block]
            uint64_t seen = 0;
            for (int g = 0; g < 8; ++g) {
                uint64_t x[8];
                uint64_t block = 0;
                for (int k = 0; k < 8; ++k) {
                    x[k] = load_word(group + (8 * g + k) * 16 + 8 * half);
                    block |= x[k];
                }
                if (block != 0)
                    transpose_bits(x);
                seen |= block;
                for (int i = 0; i < 8; ++i)
                    turned[i][g] = x[i];
            }
            uint8_t *rows = at + 64 * half * STAGED_BYTES;
            if (seen == 0) {
                for (int r = 0; r < 64; ++r)
                    std::memset(rows + r * STAGED_BYTES, 0, 8);
                continue;
            }
            for (int i = 0; i < 8; ++i) {
                transpose_bytes(turned[i]);
                for (int j = 0; j < 8; ++j)
                    store_word(rows + (8 * j + i) * STAGED_BYTES, turned[i][j]);
            }
        }
    }
    static void store(const uint8_t *staged, uint8_t *row, ptrdiff_t step, int64_t bytes)
    {
        store_rows(staged, row, step, bytes);
    }
};

}  // namespace

__attribute__((flatten)) void turn_band_portable(const Walk &walk)
{
    walk_wide<WordBlock>(walk);
}
