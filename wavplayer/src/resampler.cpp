// Cubic resampler, frame readers and writers.
#include "wavplayer/resampler.h"

#include <atomic>
#include <cstddef>
#include <cstring>

// Vector loops for x86 with GCC or Clang: SSE2 everywhere, AVX2 and AVX-512 where the
// processor has them. Each is compiled for its instruction set alone and chosen at run time.
// Not on Windows for AVX2 and AVX-512: the MinGW compilers do not align the stack for 32- and
// 64-byte spills.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define M24_VECTOR_SSE2 1
// GCC's AVX-512 headers start some results from a deliberately undefined vector, which
// its flow analysis reports as uninitialised once inlined.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#if !defined(_WIN32)
#define M24_VECTOR_AVX2 1
#define M24_VECTOR_AVX512 1
#endif
#endif

namespace {

constexpr int32_t SampleMin = -8388608;
constexpr int32_t SampleMax = 8388607;
constexpr int32_t Half = 8388608;  // 0.5 in 8.24, for rounding

// True when one more frame of the cursor's stride fits before its limit.
inline bool f_Fits(SampleCursor* c) {
    return c->stride <= c->limit && c->offset <= c->limit - c->stride;
}

inline const unsigned char* f_Take(SampleCursor* c) {
    const unsigned char* p = c->base + c->offset;
    c->offset += c->stride;
    return p;
}

inline int32_t f_S16(const unsigned char* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

inline int32_t f_S24(const unsigned char* p) {
    // Sign from the top byte: place the three bytes high in a 32-bit word and shift back.
    uint32_t u = (static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                 (static_cast<uint32_t>(p[2]) << 24);
    return static_cast<int32_t>(u) >> 8;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || defined(_M_IX86) || defined(_M_X64)
#define M24_LITTLE_ENDIAN 1  // the host's order is the buffers' order: store whole words
#endif

inline void f_Put16(unsigned char* p, int32_t v) {
    uint16_t u = static_cast<uint16_t>(v);
#ifdef M24_LITTLE_ENDIAN
    memcpy(p, &u, 2);
#else
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
#endif
}

inline void f_Put32(unsigned char* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
#ifdef M24_LITTLE_ENDIAN
    memcpy(p, &u, 4);
#else
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
#endif
}

// 24-bit scale to 16-bit output (arithmetic shift) and to 32-bit output (top 24 bits).
inline int32_t f_To16(int32_t v) { return v >> 8; }
inline int32_t f_To32(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 8); }

// One stage of the Horner evaluation: (c * t + 0.5) >> 24, low 32 bits.
inline int32_t f_Stage(int32_t c, int32_t t) {
    return static_cast<int32_t>((static_cast<int64_t>(c) * t + Half) >> 24);
}

// The cubic's coefficients for one interval, computed once and used for every output
// frame that falls into it.
struct Cubic {
    int32_t a3, a2, a1, twoY1;
};

inline Cubic f_Coefficients(const int32_t* y) {
    Cubic k;
    k.a3 = -y[0] + 3 * y[1] - 3 * y[2] + y[3];
    k.a2 = 2 * y[0] - 5 * y[1] + 4 * y[2] - y[3];
    k.a1 = y[2] - y[0];
    k.twoY1 = 2 * y[1];
    return k;
}

inline int32_t f_Evaluate(const Cubic& k, int32_t t) {
    int32_t s1 = f_Stage(k.a3, t);
    int32_t s2 = f_Stage(k.a2 + s1, t);
    int32_t s3 = f_Stage(k.a1 + s2, t);
    int32_t r = (s3 + k.twoY1) / 2;
    if (r < SampleMin) r = SampleMin;
    if (r > SampleMax) r = SampleMax;
    return r;
}

inline void f_Shift(int32_t* y, int32_t sample) {
    y[0] = y[1];
    y[1] = y[2];
    y[2] = y[3];
    y[3] = sample;
}

// ---- Readers ----------------------------------------------------------------------------

inline int f_ReadMono8(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (p[0] - 128) * 65536;
    return 1;
}

inline int f_ReadAverage8(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (p[0] + p[1] - 256) * 32768;
    return 1;
}

inline int f_ReadStereo8(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (p[0] - 128) * 65536;
    frame[1] = (p[1] - 128) * 65536;
    return 1;
}

// 16-bit input frames, shared by the readers and the vector loops' block decoding.
inline void f_Mono16(const unsigned char* p, int32_t* frame) { frame[0] = f_S16(p) * 256; }
inline void f_Average16(const unsigned char* p, int32_t* frame) { frame[0] = (f_S16(p) + f_S16(p + 2)) * 128; }
inline void f_Stereo16(const unsigned char* p, int32_t* frame) {
    frame[0] = f_S16(p) * 256;
    frame[1] = f_S16(p + 2) * 256;
}

inline int f_ReadMono16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    f_Mono16(f_Take(c), frame);
    return 1;
}

inline int f_ReadAverage16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    f_Average16(f_Take(c), frame);
    return 1;
}

inline int f_ReadStereo16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    f_Stereo16(f_Take(c), frame);
    return 1;
}

inline int f_ReadMono24(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    frame[0] = f_S24(f_Take(c));
    return 1;
}

inline int f_ReadAverage24(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (f_S24(p) + f_S24(p + 3)) >> 1;
    return 1;
}

inline int f_ReadStereo24(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = f_S24(p);
    frame[1] = f_S24(p + 3);
    return 1;
}

// ---- Writers ----------------------------------------------------------------------------

inline int f_WriteMono16(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put16(p, f_To16(frame[0]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteCopy16(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put16(p, f_To16(frame[0]));
    f_Put16(p + 2, f_To16(frame[0]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteStereo16(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put16(p, f_To16(frame[0]));
    f_Put16(p + 2, f_To16(frame[1]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteMono32(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put32(p, f_To32(frame[0]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteCopy32(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put32(p, f_To32(frame[0]));
    f_Put32(p + 4, f_To32(frame[0]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteStereo32(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put32(p, f_To32(frame[0]));
    f_Put32(p + 4, f_To32(frame[1]));
    c->offset += c->stride;
    return 1;
}

// Steady state for a known reader/writer pair: the same arithmetic as the general loop,
// with the reader and writer called directly (so they inline) and the coefficients
// computed once per input frame.
template <FrameReader Read, FrameWriter Write, unsigned Channels>
void f_SteadyFast(Resampler* r) {
    // Local copies: stores through the byte buffers cannot alias them, so the cursors
    // stay in registers. Channel 1 is written out apart from channel 0 for the same reason.
    SampleCursor in = *r->fetchCursor;
    SampleCursor out = *r->storeCursor;
    int32_t h0[4], h1[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        h0[i] = r->history[0][i];
        if (Channels == 2) h1[i] = r->history[1][i];
    }
    const int32_t step = static_cast<int32_t>(r->step);
    int32_t position = r->position;
    int32_t frame[2] = {0, 0};
    int32_t result[2] = {0, 0};
    Cubic c0, c1 = {0, 0, 0, 0};
    while (Read(&in, frame)) {
        int32_t pos = position - static_cast<int32_t>(ResamplerOne);
        f_Shift(h0, frame[0]);
        c0 = f_Coefficients(h0);
        if (Channels == 2) {
            f_Shift(h1, frame[1]);
            c1 = f_Coefficients(h1);
        }
        while (pos <= static_cast<int32_t>(ResamplerOne) - 1) {
            result[0] = f_Evaluate(c0, pos);
            if (Channels == 2) result[1] = f_Evaluate(c1, pos);
            Write(&out, result);
            pos += step;
        }
        position = pos;
    }
    for (int i = 0; i < 4; ++i) {
        r->history[0][i] = h0[i];
        if (Channels == 2) r->history[1][i] = h1[i];
    }
    r->position = position;
    *r->fetchCursor = in;
    *r->storeCursor = out;
}

struct FastPath {
    FrameReader fetch;
    FrameWriter store;
    uint32_t channels;
    void (*run)(Resampler*);
};

// Matched by the public functions; run with their internal bodies, which inline.
#define M24_FAST_MONO(R, W) {R, W, 1, f_SteadyFast<f_##R, f_##W, 1>}
#define M24_FAST_STEREO(R, W) {R, W, 2, f_SteadyFast<f_##R, f_##W, 2>}
#define M24_FAST_MONO_ROW(R) M24_FAST_MONO(R, WriteMono16), M24_FAST_MONO(R, WriteCopy16), \
    M24_FAST_MONO(R, WriteMono32), M24_FAST_MONO(R, WriteCopy32)

const FastPath FastPaths[] = {
    M24_FAST_STEREO(ReadStereo16, WriteStereo16),
    M24_FAST_STEREO(ReadStereo8, WriteStereo16),
    M24_FAST_STEREO(ReadStereo24, WriteStereo16),
    M24_FAST_STEREO(ReadStereo16, WriteStereo32),
    M24_FAST_STEREO(ReadStereo8, WriteStereo32),
    M24_FAST_STEREO(ReadStereo24, WriteStereo32),
    M24_FAST_MONO_ROW(ReadMono8),
    M24_FAST_MONO_ROW(ReadMono16),
    M24_FAST_MONO_ROW(ReadMono24),
    M24_FAST_MONO_ROW(ReadAverage8),
    M24_FAST_MONO_ROW(ReadAverage16),
    M24_FAST_MONO_ROW(ReadAverage24),
};

#undef M24_FAST_MONO_ROW
#undef M24_FAST_STEREO
#undef M24_FAST_MONO

// ---- Vector steady state: 16-bit input, 16-bit two-channel output ----------------------
//
// The same arithmetic as f_SteadyFast, several output frames at a time. Input frames are
// decoded a block at a time into one array of internal samples per channel, preceded by
// the three newest history samples, so that the history of an output frame in input
// interval m is the four samples from index m. Output frame j of the block lies at
// a0 + j * step (8.24, from the block's first interval), a0 being position - 1.0.
//
// Each 64-bit product of the Horner stages is formed from two 32-bit lanes; only its
// bits 24..55 are kept, which the 64-bit logical shift gives as well as an arithmetic
// one. A 16-bit result is the clamped value shifted right by 8, which equals the
// unclamped value shifted right by 8 and saturated to 16 bits, as the packing does.

constexpr uint32_t VectorBlock = 2048;  // input frames decoded at a time
constexpr uint32_t VectorLead = 3;      // history samples ahead of the block
constexpr uint32_t VectorPad = 16;      // readable samples past the block (16-wide windows)
constexpr uint32_t Fraction = ResamplerOne - 1;

std::atomic<unsigned> g_vectorCeiling{RESAMPLER_AVX512};

unsigned f_DetectVectorSet() {
#if defined(M24_VECTOR_SSE2)
    __builtin_cpu_init();
#if defined(M24_VECTOR_AVX512)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return RESAMPLER_AVX512;
#endif
#if defined(M24_VECTOR_AVX2)
    if (__builtin_cpu_supports("avx2")) return RESAMPLER_AVX2;
#endif
#if defined(__x86_64__)
    return RESAMPLER_SSE2;
#else
    return __builtin_cpu_supports("sse2") ? RESAMPLER_SSE2 : RESAMPLER_SCALAR;
#endif
#else
    return RESAMPLER_SCALAR;
#endif
}

unsigned f_VectorSetPresent() {
    static const unsigned present = f_DetectVectorSet();
    return present;
}

// Writes `frames` output frames (a whole number of vector widths) from interval m,
// fraction t on: 16-bit two-channel frames, from two channels or one copied to both. `out`
// is aligned to the vector width; the stores bypass the cache (the block is far larger
// than any cache and is not read back here), so no line is read before it is written.
typedef void (*VectorEmit)(int32_t* const* planes, uint32_t m, uint32_t t, uint32_t step,
                           uint32_t frames, unsigned char* out);

#if defined(M24_VECTOR_SSE2)
#define M24_SSE2 __attribute__((target("sse2")))

// (c * t + 0.5) >> 24, low 32 bits, for four lanes. The SSE2 products are unsigned: for a
// negative c they come out t * 2^32 too large, which is t * 2^8 after the shift.
M24_SSE2 inline __m128i f_StageSse2(__m128i c, __m128i t, __m128i tOdd, __m128i t8) {
    const __m128i half = _mm_set1_epi64x(Half);
    const __m128i low = _mm_set_epi32(0, -1, 0, -1);
    __m128i even = _mm_add_epi64(_mm_mul_epu32(c, t), half);
    __m128i odd = _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(c, 32), tOdd), half);
    __m128i r = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(even, 24), low),
                             _mm_andnot_si128(low, _mm_slli_epi64(odd, 8)));
    return _mm_sub_epi32(r, _mm_and_si128(_mm_srai_epi32(c, 31), t8));
}

// Four output samples of one channel, on the 16-bit scale before saturation.
M24_SSE2 inline __m128i f_InterpolateSse2(__m128i y0, __m128i y1, __m128i y2, __m128i y3, __m128i t) {
    const __m128i tOdd = _mm_srli_epi64(t, 32), t8 = _mm_slli_epi32(t, 8);
    const __m128i d = _mm_sub_epi32(y1, y2);
    const __m128i a3 = _mm_add_epi32(_mm_sub_epi32(y3, y0), _mm_add_epi32(d, _mm_add_epi32(d, d)));
    // 2*y0 - 5*y1 + 4*y2 - y3 = y0 - 2*y1 + y2 - a3
    const __m128i a2 = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(y0, y2), _mm_add_epi32(y1, y1)), a3);
    const __m128i a1 = _mm_sub_epi32(y2, y0);
    __m128i s = f_StageSse2(a3, t, tOdd, t8);
    s = f_StageSse2(_mm_add_epi32(a2, s), t, tOdd, t8);
    s = f_StageSse2(_mm_add_epi32(a1, s), t, tOdd, t8);
    // Halved toward zero, then shifted right by 8: one shift by 9 after the rounding.
    const __m128i r = _mm_add_epi32(s, _mm_add_epi32(y1, y1));
    return _mm_srai_epi32(_mm_add_epi32(r, _mm_srli_epi32(r, 31)), 9);
}

template <unsigned Channels>
M24_SSE2 void f_EmitSse2(int32_t* const* planes, uint32_t m, uint32_t t, uint32_t step,
                         uint32_t frames, unsigned char* out) {
    for (uint32_t j = 0; j < frames; j += 4) {
        uint32_t mk[4], tk[4];
        for (int k = 0; k < 4; ++k) {
            mk[k] = m;
            tk[k] = t;
            t += step;
            m += t >> 24;
            t &= Fraction;
        }
        const __m128i tv = _mm_setr_epi32(static_cast<int>(tk[0]), static_cast<int>(tk[1]),
                                          static_cast<int>(tk[2]), static_cast<int>(tk[3]));
        __m128i v[2];
        for (unsigned c = 0; c < Channels; ++c) {
            // Each output frame's four history samples, transposed into one vector per sample.
            const int32_t* x = planes[c];
            __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + mk[0]));
            __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + mk[1]));
            __m128i h2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + mk[2]));
            __m128i h3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + mk[3]));
            __m128i lo01 = _mm_unpacklo_epi32(h0, h1), lo23 = _mm_unpacklo_epi32(h2, h3);
            __m128i hi01 = _mm_unpackhi_epi32(h0, h1), hi23 = _mm_unpackhi_epi32(h2, h3);
            v[c] = f_InterpolateSse2(_mm_unpacklo_epi64(lo01, lo23), _mm_unpackhi_epi64(lo01, lo23),
                                     _mm_unpacklo_epi64(hi01, hi23), _mm_unpackhi_epi64(hi01, hi23), tv);
        }
        const __m128i left = _mm_packs_epi32(v[0], v[0]);
        const __m128i right = Channels == 2 ? _mm_packs_epi32(v[1], v[1]) : left;
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 4 * j), _mm_unpacklo_epi16(left, right));
    }
    _mm_sfence();
}
#undef M24_SSE2
#endif

#if defined(M24_VECTOR_AVX2)
#define M24_AVX2 __attribute__((target("avx2")))

// (c * t + 0.5) >> 24, low 32 bits, for eight lanes (signed products).
M24_AVX2 inline __m256i f_StageAvx2(__m256i c, __m256i t, __m256i tOdd) {
    const __m256i half = _mm256_set1_epi64x(Half);
    __m256i even = _mm256_add_epi64(_mm256_mul_epi32(c, t), half);
    __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_shuffle_epi32(c, 0xF5), tOdd), half);
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 24), _mm256_slli_epi64(odd, 8), 0xAA);
}

M24_AVX2 inline __m256i f_InterpolateAvx2(__m256i y0, __m256i y1, __m256i y2, __m256i y3, __m256i t) {
    const __m256i tOdd = _mm256_shuffle_epi32(t, 0xF5);
    const __m256i d = _mm256_sub_epi32(y1, y2);
    const __m256i a3 = _mm256_add_epi32(_mm256_sub_epi32(y3, y0), _mm256_add_epi32(d, _mm256_add_epi32(d, d)));
    const __m256i a2 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(y0, y2), _mm256_add_epi32(y1, y1)), a3);
    const __m256i a1 = _mm256_sub_epi32(y2, y0);
    __m256i s = f_StageAvx2(a3, t, tOdd);
    s = f_StageAvx2(_mm256_add_epi32(a2, s), t, tOdd);
    s = f_StageAvx2(_mm256_add_epi32(a1, s), t, tOdd);
    const __m256i r = _mm256_add_epi32(s, _mm256_add_epi32(y1, y1));
    return _mm256_srai_epi32(_mm256_add_epi32(r, _mm256_srli_epi32(r, 31)), 9);
}

// For step <= 1.0 only: eight consecutive output frames then lie in at most eight
// consecutive intervals, and each history sample is picked out of one 8-sample window.
template <unsigned Channels>
M24_AVX2 void f_EmitAvx2(int32_t* const* planes, uint32_t m, uint32_t t, uint32_t step,
                         uint32_t frames, unsigned char* out) {
    const __m256i steps = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                             _mm256_set1_epi32(static_cast<int>(step)));
    const __m256i fraction = _mm256_set1_epi32(static_cast<int>(Fraction));
    for (uint32_t j = 0; j < frames; j += 8) {
        const __m256i a = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(t)), steps);
        const __m256i interval = _mm256_srli_epi32(a, 24);  // 0..7, counted from m
        const __m256i tv = _mm256_and_si256(a, fraction);
        __m256i v[2];
        for (unsigned c = 0; c < Channels; ++c) {
            const int32_t* x = planes[c] + m;
            __m256i y[4];
            for (int i = 0; i < 4; ++i)
                y[i] = _mm256_permutevar8x32_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), interval);
            v[c] = f_InterpolateAvx2(y[0], y[1], y[2], y[3], tv);
        }
        const __m256i left = _mm256_packs_epi32(v[0], v[0]);
        const __m256i right = Channels == 2 ? _mm256_packs_epi32(v[1], v[1]) : left;
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 4 * j), _mm256_unpacklo_epi16(left, right));
        t += 8 * step;
        m += t >> 24;
        t &= Fraction;
    }
    _mm_sfence();
}
#undef M24_AVX2
#endif

#if defined(M24_VECTOR_AVX512)
#define M24_AVX512 __attribute__((target("avx512f,avx512bw")))

// (c * t + 0.5) >> 24, low 32 bits, for sixteen lanes (signed products).
M24_AVX512 inline __m512i f_StageAvx512(__m512i c, __m512i t, __m512i tOdd) {
    const __m512i half = _mm512_set1_epi64(Half);
    __m512i even = _mm512_add_epi64(_mm512_mul_epi32(c, t), half);
    __m512i odd = _mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(c, 32), tOdd), half);
    return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even, 24), _mm512_slli_epi64(odd, 8));
}

// N independent sets of sixteen output samples, advanced stage by stage together so that
// the processor always has unrelated work beside each chain of dependent products. In set k,
// y[k][i] holds history sample yi and t[k] the fraction of each lane.
template <unsigned N>
M24_AVX512 inline void f_InterpolateAvx512(const __m512i (*y)[4], const __m512i* t, __m512i* out) {
    __m512i tOdd[N], a2[N], a1[N], s[N];
    for (unsigned k = 0; k < N; ++k) {
        tOdd[k] = _mm512_srli_epi64(t[k], 32);
        const __m512i d = _mm512_sub_epi32(y[k][1], y[k][2]);
        const __m512i a3 = _mm512_add_epi32(_mm512_sub_epi32(y[k][3], y[k][0]), _mm512_add_epi32(d, _mm512_add_epi32(d, d)));
        a2[k] = _mm512_sub_epi32(_mm512_sub_epi32(_mm512_add_epi32(y[k][0], y[k][2]), _mm512_add_epi32(y[k][1], y[k][1])), a3);
        a1[k] = _mm512_sub_epi32(y[k][2], y[k][0]);
        s[k] = a3;
    }
    for (unsigned k = 0; k < N; ++k) s[k] = f_StageAvx512(s[k], t[k], tOdd[k]);
    for (unsigned k = 0; k < N; ++k) s[k] = f_StageAvx512(_mm512_add_epi32(a2[k], s[k]), t[k], tOdd[k]);
    for (unsigned k = 0; k < N; ++k) s[k] = f_StageAvx512(_mm512_add_epi32(a1[k], s[k]), t[k], tOdd[k]);
    for (unsigned k = 0; k < N; ++k) {
        const __m512i r = _mm512_add_epi32(s[k], _mm512_add_epi32(y[k][1], y[k][1]));
        out[k] = _mm512_srai_epi32(_mm512_add_epi32(r, _mm512_srli_epi32(r, 31)), 9);
    }
}

// As the AVX2 loop, sixteen frames to a vector: for step <= 1.0 sixteen consecutive output
// frames lie in at most sixteen consecutive intervals. Groups of sixteen frames are taken
// `Groups` at a time, then one at a time for the rest.
template <unsigned Channels, unsigned Groups>
M24_AVX512 inline void f_EmitGroupsAvx512(int32_t* const* planes, uint32_t& m, uint32_t& t, uint32_t step,
                                          unsigned char* out) {
    const __m512i steps = _mm512_mullo_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(static_cast<int>(step)));
    const __m512i fraction = _mm512_set1_epi32(static_cast<int>(Fraction));
    __m512i y[Groups * Channels][4], tv[Groups * Channels], v[Groups * Channels];
    for (unsigned g = 0; g < Groups; ++g) {
        const __m512i a = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(t)), steps);
        const __m512i interval = _mm512_srli_epi32(a, 24);  // 0..15, counted from m
        for (unsigned c = 0; c < Channels; ++c) {
            const int32_t* x = planes[c] + m;
            tv[g * Channels + c] = _mm512_and_si512(a, fraction);
            for (int i = 0; i < 4; ++i)
                y[g * Channels + c][i] = _mm512_permutexvar_epi32(interval, _mm512_loadu_si512(x + i));
        }
        t += 16 * step;
        m += t >> 24;
        t &= Fraction;
    }
    f_InterpolateAvx512<Groups * Channels>(y, tv, v);
    for (unsigned g = 0; g < Groups; ++g) {
        const __m512i left = _mm512_packs_epi32(v[g * Channels], v[g * Channels]);
        const __m512i right = Channels == 2 ? _mm512_packs_epi32(v[g * Channels + 1], v[g * Channels + 1]) : left;
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 64 * g), _mm512_unpacklo_epi16(left, right));
    }
}

template <unsigned Channels>
M24_AVX512 void f_EmitAvx512(int32_t* const* planes, uint32_t m, uint32_t t, uint32_t step,
                             uint32_t frames, unsigned char* out) {
    constexpr unsigned Groups = Channels == 2 ? 3 : 6;  // six evaluations at a time: measured best
    uint32_t j = 0;
    for (; j + 16 * Groups <= frames; j += 16 * Groups) f_EmitGroupsAvx512<Channels, Groups>(planes, m, t, step, out + 4 * j);
    for (; j < frames; j += 16) f_EmitGroupsAvx512<Channels, 1>(planes, m, t, step, out + 4 * j);
    _mm_sfence();
}
#undef M24_AVX512
#endif

// Input frames decoded into the planes from index VectorLead on, four at a time, as the
// readers decode them: sample * 256, or the two samples' sum * 128.
enum VectorInput { StereoInput, MonoInput, AverageInput };
typedef void (*VectorDecode)(const unsigned char* p, uint32_t n, int32_t* const* planes);

// The frames a block's vectors leave, one at a time.
template <VectorInput Input>
inline void f_DecodeTail(const unsigned char* p, uint32_t from, uint32_t n, int32_t* x0, int32_t* x1) {
    const uint32_t stride = Input == MonoInput ? 2 : 4;
    int32_t frame[2] = {0, 0};
    for (uint32_t i = from; i < n; ++i) {
        const unsigned char* q = p + stride * i;
        if (Input == StereoInput) f_Stereo16(q, frame), x1[i] = frame[1];
        if (Input == MonoInput) f_Mono16(q, frame);
        if (Input == AverageInput) f_Average16(q, frame);
        x0[i] = frame[0];
    }
}

// In the vectors a frame's 32-bit word holds channel 0 low and channel 1 high: channel 0
// times 256 is the word shifted left by 16 and back right by 8 (arithmetic), channel 1 times
// 256 the word with its low half cleared shifted right by 8; the sum times 128 is both
// shifted by 9 instead.
#if defined(M24_VECTOR_SSE2)
template <VectorInput Input>
__attribute__((target("sse2"))) void f_DecodeBlock(const unsigned char* p, uint32_t n, int32_t* const* planes) {
    int32_t* x0 = planes[0] + VectorLead;
    int32_t* x1 = planes[1] + VectorLead;
    const uint32_t stride = Input == MonoInput ? 2 : 4;
    const uint32_t whole = n - n % 4;
    const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
    for (uint32_t i = 0; i < whole; i += 4) {
        const unsigned char* q = p + stride * i;
        if (Input == MonoInput) {
            __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(x0 + i), _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), v), 8));
            continue;
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i left = _mm_slli_epi32(v, 16), right = _mm_and_si128(v, high);
        if (Input == AverageInput) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(x0 + i),
                             _mm_add_epi32(_mm_srai_epi32(left, 9), _mm_srai_epi32(right, 9)));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(x0 + i), _mm_srai_epi32(left, 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(x1 + i), _mm_srai_epi32(right, 8));
        }
    }
    f_DecodeTail<Input>(p, whole, n, x0, x1);
}
#define M24_DECODE(input) f_DecodeBlock<input>
#else
#define M24_DECODE(input) nullptr
#endif

#if defined(M24_VECTOR_AVX512)
// As above, sixteen frames at a time.
template <VectorInput Input>
__attribute__((target("avx512f,avx512bw"))) void f_DecodeBlockAvx512(const unsigned char* p, uint32_t n,
                                                                     int32_t* const* planes) {
    int32_t* x0 = planes[0] + VectorLead;
    int32_t* x1 = planes[1] + VectorLead;
    const uint32_t stride = Input == MonoInput ? 2 : 4;
    const uint32_t whole = n - n % 16;
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    for (uint32_t i = 0; i < whole; i += 16) {
        const unsigned char* q = p + stride * i;
        if (Input == MonoInput) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
            _mm512_storeu_si512(x0 + i, _mm512_slli_epi32(_mm512_cvtepi16_epi32(v), 8));
            continue;
        }
        const __m512i v = _mm512_loadu_si512(q);
        const __m512i left = _mm512_slli_epi32(v, 16), right = _mm512_and_si512(v, high);
        if (Input == AverageInput) {
            _mm512_storeu_si512(x0 + i, _mm512_add_epi32(_mm512_srai_epi32(left, 9), _mm512_srai_epi32(right, 9)));
        } else {
            _mm512_storeu_si512(x0 + i, _mm512_srai_epi32(left, 8));
            _mm512_storeu_si512(x1 + i, _mm512_srai_epi32(right, 8));
        }
    }
    f_DecodeTail<Input>(p, whole, n, x0, x1);
}
#define M24_DECODE_AVX512(input) f_DecodeBlockAvx512<input>
#else
#define M24_DECODE_AVX512(input) nullptr
#endif

struct VectorPath {
    FrameReader fetch;
    FrameWriter store;
    uint32_t channels;
    uint32_t inStride;
    VectorDecode decode, decodeAvx512;
    VectorEmit sse2, avx2, avx512;
};

#if defined(M24_VECTOR_SSE2)
#define M24_EMIT_SSE2(ch) f_EmitSse2<ch>
#else
#define M24_EMIT_SSE2(ch) nullptr
#endif
#if defined(M24_VECTOR_AVX2)
#define M24_EMIT_AVX2(ch) f_EmitAvx2<ch>
#else
#define M24_EMIT_AVX2(ch) nullptr
#endif
#if defined(M24_VECTOR_AVX512)
#define M24_EMIT_AVX512(ch) f_EmitAvx512<ch>
#else
#define M24_EMIT_AVX512(ch) nullptr
#endif
const VectorPath VectorPaths[] = {
    {ReadStereo16, WriteStereo16, 2, 4, M24_DECODE(StereoInput), M24_DECODE_AVX512(StereoInput),
     M24_EMIT_SSE2(2), M24_EMIT_AVX2(2), M24_EMIT_AVX512(2)},
    {ReadMono16, WriteCopy16, 1, 2, M24_DECODE(MonoInput), M24_DECODE_AVX512(MonoInput),
     M24_EMIT_SSE2(1), M24_EMIT_AVX2(1), M24_EMIT_AVX512(1)},
    {ReadAverage16, WriteCopy16, 1, 4, M24_DECODE(AverageInput), M24_DECODE_AVX512(AverageInput),
     M24_EMIT_SSE2(1), M24_EMIT_AVX2(1), M24_EMIT_AVX512(1)},
};
#undef M24_DECODE
#undef M24_DECODE_AVX512
#undef M24_EMIT_AVX512
#undef M24_EMIT_AVX2
#undef M24_EMIT_SSE2

// Whole frames between the cursor's offset and its limit.
uint32_t f_FramesLeft(const SampleCursor* c) {
    return c->stride <= c->limit && c->offset <= c->limit ? (c->limit - c->offset) / c->stride : 0;
}

// The vector loop for this resampler in the set in use, or null; `lanes` is its width.
VectorEmit f_FindVectorEmit(const Resampler* r, const VectorPath** path, uint32_t* lanes) {
    const unsigned set = f_VectorSetPresent() < g_vectorCeiling.load(std::memory_order_relaxed)
                             ? f_VectorSetPresent()
                             : g_vectorCeiling.load(std::memory_order_relaxed);
    if (set == RESAMPLER_SCALAR) return nullptr;
    for (const VectorPath& v : VectorPaths) {
        if (v.fetch != r->fetch || v.store != r->store || v.channels != r->channels ||
            r->fetchCursor->stride != v.inStride || r->storeCursor->stride != 4 ||
            reinterpret_cast<uintptr_t>(r->storeCursor->base + r->storeCursor->offset) % 4 != 0)
            continue;
        *path = &v;
        if (r->step <= ResamplerOne && set >= RESAMPLER_AVX512) return *lanes = 16, v.avx512;
        if (r->step <= ResamplerOne && set >= RESAMPLER_AVX2) return *lanes = 8, v.avx2;
        return *lanes = 4, v.sse2;
    }
    return nullptr;
}

// Output frames [from, to) of a block, one at a time: for the ends the vectors leave.
void f_EmitScalar(int32_t* const* planes, uint32_t channels, uint64_t a0, uint64_t step, uint32_t from,
                  uint32_t to, unsigned char* dst) {
    for (uint32_t j = from; j < to; ++j) {
        const uint64_t a = a0 + j * step;
        const int32_t t = static_cast<int32_t>(a & Fraction);
        const int32_t v0 = f_Evaluate(f_Coefficients(planes[0] + (a >> 24)), t);
        const int32_t v1 = channels == 2 ? f_Evaluate(f_Coefficients(planes[1] + (a >> 24)), t) : v0;
        f_Put16(dst + 4 * j, f_To16(v0));
        f_Put16(dst + 4 * j + 2, f_To16(v1));
    }
}

void f_SteadyVector(Resampler* r, const VectorPath& path, VectorEmit emit, uint32_t lanes) {
    SampleCursor* in = r->fetchCursor;
    SampleCursor* out = r->storeCursor;
    const uint32_t channels = r->channels;
    const uint64_t step = r->step;
    uint32_t frames = f_FramesLeft(in);
    uint32_t room = f_FramesLeft(out);
    // Filled block by block; only the samples past a block are cleared, which the widest
    // windows read (and discard).
    alignas(64) int32_t samples[2][VectorLead + VectorBlock + VectorPad];
    int32_t* const planes[2] = {samples[0], samples[1]};
    const unsigned char* src = in->base + in->offset;
    unsigned char* dst = out->base + out->offset;
    uint32_t written = 0;
    bool dropped = false;
    for (uint32_t left = frames; left != 0;) {
        const uint32_t n = left < VectorBlock ? left : VectorBlock;
        for (uint32_t k = 0; k < channels; ++k)
            for (uint32_t i = 0; i < VectorLead; ++i) planes[k][i] = r->history[k][i + 1];
        (lanes == 16 ? path.decodeAvx512 : path.decode)(src, n, planes);
        for (uint32_t k = 0; k < channels; ++k) memset(planes[k] + VectorLead + n, 0, VectorPad * sizeof(int32_t));
        // Output frames j with a0 + j * step < n * 1.0 fall into this block.
        const uint64_t a0 = static_cast<uint64_t>(r->position) - ResamplerOne;
        const uint64_t end = static_cast<uint64_t>(n) << 24;
        const uint64_t count = a0 < end ? (end - a0 + step - 1) / step : 0;
        const uint32_t emitted = count < room ? static_cast<uint32_t>(count) : room;
        dropped = dropped || count > emitted;
        // Scalar up to the first aligned frame, vectors, then scalar for the rest.
        const uint32_t align = 4 * lanes;
        uint32_t lead = static_cast<uint32_t>((align - reinterpret_cast<uintptr_t>(dst) % align) % align / 4);
        if (lead > emitted) lead = emitted;
        const uint32_t vectored = (emitted - lead) - (emitted - lead) % lanes;
        f_EmitScalar(planes, channels, a0, step, 0, lead, dst);
        const uint64_t first = a0 + lead * step;
        emit(planes, static_cast<uint32_t>(first >> 24), static_cast<uint32_t>(first) & Fraction,
             static_cast<uint32_t>(step), vectored, dst + 4 * lead);
        f_EmitScalar(planes, channels, a0, step, lead + vectored, emitted, dst);
        dst += 4 * static_cast<size_t>(emitted);
        written += emitted;
        room -= emitted;
        r->position = static_cast<int32_t>(a0 + count * step - (static_cast<uint64_t>(n) - 1) * ResamplerOne);
        for (uint32_t k = 0; k < channels; ++k)
            for (uint32_t i = 0; i < 4; ++i) r->history[k][i] = planes[k][n - 1 + i];
        src += static_cast<size_t>(n) * path.inStride;
        left -= n;
    }
    // As the frame-by-frame loop leaves them: the reader refused the frame after the last,
    // and a writer that ran out of room refused every frame after that.
    in->offset += frames * path.inStride;
    in->full = 1;
    out->offset += written * 4;
    if (dropped) out->full = 1;
}

const InputFormat InputFormats[] = {
    {8, 1, ReadMono8, ReadAverage8, ReadStereo8},
    {16, 2, ReadMono16, ReadAverage16, ReadStereo16},
    {24, 3, ReadMono24, ReadAverage24, ReadStereo24},
};

const OutputFormat OutputFormats[] = {
    {16, 2, WriteMono16, WriteCopy16, WriteStereo16},
    {20, 4, WriteMono32, WriteCopy32, WriteStereo32},
    {24, 4, WriteMono32, WriteCopy32, WriteStereo32},
    {32, 4, WriteMono32, WriteCopy32, WriteStereo32},
};

uint32_t f_Step(uint32_t inRate, uint32_t outRate) {
    return static_cast<uint32_t>((static_cast<uint64_t>(inRate) * ResamplerOne) / outRate);
}

}  // namespace

// ---- Frame readers and writers ---------------------------------------------------------

int ReadMono8(SampleCursor* c, int32_t* frame) { return f_ReadMono8(c, frame); }
int ReadAverage8(SampleCursor* c, int32_t* frame) { return f_ReadAverage8(c, frame); }
int ReadStereo8(SampleCursor* c, int32_t* frame) { return f_ReadStereo8(c, frame); }
int ReadMono16(SampleCursor* c, int32_t* frame) { return f_ReadMono16(c, frame); }
int ReadAverage16(SampleCursor* c, int32_t* frame) { return f_ReadAverage16(c, frame); }
int ReadStereo16(SampleCursor* c, int32_t* frame) { return f_ReadStereo16(c, frame); }
int ReadMono24(SampleCursor* c, int32_t* frame) { return f_ReadMono24(c, frame); }
int ReadAverage24(SampleCursor* c, int32_t* frame) { return f_ReadAverage24(c, frame); }
int ReadStereo24(SampleCursor* c, int32_t* frame) { return f_ReadStereo24(c, frame); }
int WriteMono16(SampleCursor* c, const int32_t* frame) { return f_WriteMono16(c, frame); }
int WriteCopy16(SampleCursor* c, const int32_t* frame) { return f_WriteCopy16(c, frame); }
int WriteStereo16(SampleCursor* c, const int32_t* frame) { return f_WriteStereo16(c, frame); }
int WriteMono32(SampleCursor* c, const int32_t* frame) { return f_WriteMono32(c, frame); }
int WriteCopy32(SampleCursor* c, const int32_t* frame) { return f_WriteCopy32(c, frame); }
int WriteStereo32(SampleCursor* c, const int32_t* frame) { return f_WriteStereo32(c, frame); }

// ---- Tables -----------------------------------------------------------------------------

const InputFormat* FindInputFormat(uint32_t bits) {
    for (const InputFormat& f : InputFormats)
        if (f.bits == bits) return &f;
    return nullptr;
}

const OutputFormat* FindOutputFormat(uint32_t bits) {
    for (const OutputFormat& f : OutputFormats)
        if (f.bits == bits) return &f;
    return nullptr;
}

// ---- Resampler --------------------------------------------------------------------------

int32_t CubicInterpolate(const int32_t* y, int32_t t) {
    return f_Evaluate(f_Coefficients(y), t);
}

int ResamplerInit(Resampler* r, FrameReader fetch, SampleCursor* fetchCursor, FrameWriter store,
                  SampleCursor* storeCursor, uint32_t channels, uint32_t inRate, uint32_t outRate) {
    if (!r) return 0;
    if ((channels != 1 && channels != 2) || !fetch || !store || inRate == 0 || outRate == 0 ||
        inRate / outRate > 100 || outRate / inRate > 100) {
        r->channels = 0;
        return 0;
    }
    r->fetch = fetch;
    r->store = store;
    r->fetchCursor = fetchCursor;
    r->storeCursor = storeCursor;
    r->channels = channels;
    r->step = f_Step(inRate, outRate);
    r->primed = 0;
    r->position = static_cast<int32_t>(ResamplerOne);
    return 1;
}

void ResamplerProcess(Resampler* r) {
    if (!r || r->channels == 0) return;
    int32_t frame[2] = {0, 0};
    // The first two frames set up the history: (unset, 2*f0 - f1, f0, f1).
    while (r->primed < 2) {
        if (!r->fetch(r->fetchCursor, frame)) return;
        for (uint32_t k = 0; k < r->channels; ++k) {
            r->history[k][r->primed + 2] = frame[k];
            if (r->primed == 1) r->history[k][1] = 2 * r->history[k][2] - frame[k];
        }
        ++r->primed;
    }
    const VectorPath* vector = nullptr;
    uint32_t lanes = 0;
    if (VectorEmit emit = f_FindVectorEmit(r, &vector, &lanes)) {
        f_SteadyVector(r, *vector, emit, lanes);
        return;
    }
    for (const FastPath& f : FastPaths) {
        if (f.fetch == r->fetch && f.store == r->store && f.channels == r->channels) {
            f.run(r);
            return;
        }
    }
    int32_t result[2] = {0, 0};
    while (r->fetch(r->fetchCursor, frame)) {
        int32_t pos = r->position - static_cast<int32_t>(ResamplerOne);
        for (uint32_t k = 0; k < r->channels; ++k) f_Shift(r->history[k], frame[k]);
        while (pos <= static_cast<int32_t>(ResamplerOne) - 1) {
            for (uint32_t k = 0; k < r->channels; ++k)
                result[k] = CubicInterpolate(r->history[k], pos);
            pos += static_cast<int32_t>(r->step);
            r->store(r->storeCursor, result);
        }
        r->position = pos;
    }
}

void ResamplerFinish(Resampler* r) {
    if (!r || r->channels == 0 || r->primed < 2) return;
    int32_t pos = r->position - static_cast<int32_t>(ResamplerOne);
    // One frame past the last input frame, extrapolated linearly from the last two.
    for (uint32_t k = 0; k < r->channels; ++k) {
        int32_t* y = r->history[k];
        f_Shift(y, 2 * y[3] - y[2]);
    }
    int32_t result[2] = {0, 0};
    while (pos <= static_cast<int32_t>(ResamplerOne)) {
        for (uint32_t k = 0; k < r->channels; ++k) result[k] = CubicInterpolate(r->history[k], pos);
        pos += static_cast<int32_t>(r->step);
        r->store(r->storeCursor, result);
    }
}

unsigned ResamplerLimitVectorSet(unsigned ceiling) {
    g_vectorCeiling.store(ceiling, std::memory_order_relaxed);
    return f_VectorSetPresent() < ceiling ? f_VectorSetPresent() : ceiling;
}

uint32_t ResampledCapacity(uint32_t frames, uint32_t inRate, uint32_t outRate) {
    if (frames == 0 || inRate == 0 || outRate == 0) return 0;
    uint64_t step = f_Step(inRate, outRate);
    if (step == 0) return 0;
    uint64_t bound = ((static_cast<uint64_t>(frames) - 1) * ResamplerOne + step - 1) / step + 2;
    return bound > UINT32_MAX ? 0 : static_cast<uint32_t>(bound);
}
