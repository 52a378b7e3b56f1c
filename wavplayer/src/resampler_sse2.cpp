// The vector kernels in SSE2 (four lanes), for any step. Compiled with the set's own flags
// (wavplayer/CMakeLists.txt); run only where the processor has it (resampler_dispatch.cpp).
#include <emmintrin.h>

#include "resampler_lanes.h"

namespace {

struct Sse2 {
    typedef __m128i Vec;
    static constexpr uint32_t Lanes = 4;

    static Vec Add(Vec a, Vec b) { return _mm_add_epi32(a, b); }
    static Vec Sub(Vec a, Vec b) { return _mm_sub_epi32(a, b); }
    static Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
    template <int N> static Vec ShiftLeft(Vec a) { return _mm_slli_epi32(a, N); }
    template <int N> static Vec ShiftRight(Vec a) { return _mm_srai_epi32(a, N); }
    template <int N> static Vec ShiftRightLogical(Vec a) { return _mm_srli_epi32(a, N); }
    static Vec Set1(int32_t x) { return _mm_set1_epi32(x); }
    static Vec Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void Store(void* p, Vec v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    static Vec LoadMono(const unsigned char* p) {
        const Vec v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), v), 8);
    }

    // The products are unsigned: for a negative c they come out t * 2^32 too large, which is
    // t * 2^8 after the shift, and t8 takes it off again.
    struct Weights {
        Vec t, tOdd, t8;
    };
    static Weights Prepare(Vec t) { return {t, _mm_srli_epi64(t, 32), _mm_slli_epi32(t, 8)}; }
    static Vec Stage(Vec c, const Weights& w) {
        const __m128i half = _mm_set1_epi64x(Half);
        const __m128i low = _mm_set_epi32(0, -1, 0, -1);
        __m128i even = _mm_add_epi64(_mm_mul_epu32(c, w.t), half);
        __m128i odd = _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(c, 32), w.tOdd), half);
        __m128i r = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(even, 24), low),
                                 _mm_andnot_si128(low, _mm_slli_epi64(odd, 8)));
        return _mm_sub_epi32(r, _mm_and_si128(_mm_srai_epi32(c, 31), w.t8));
    }

    static void StreamFrames(unsigned char* out, Vec left, Vec right) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out),
                         _mm_unpacklo_epi16(_mm_packs_epi32(left, left), _mm_packs_epi32(right, right)));
    }
    static void Fence() { _mm_sfence(); }
};

// Four output frames at a time for any step: each frame's interval and fraction found one
// by one, its four history samples loaded and transposed into one vector per sample.
template <unsigned Channels>
void f_EmitGather(int32_t* const* planes, uint32_t m, uint32_t t, uint32_t step, uint32_t frames,
                  unsigned char* out) {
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
            const int32_t* x = planes[c];
            const __m128i h0 = Sse2::Load(x + mk[0]), h1 = Sse2::Load(x + mk[1]);
            const __m128i h2 = Sse2::Load(x + mk[2]), h3 = Sse2::Load(x + mk[3]);
            const __m128i lo01 = _mm_unpacklo_epi32(h0, h1), lo23 = _mm_unpacklo_epi32(h2, h3);
            const __m128i hi01 = _mm_unpackhi_epi32(h0, h1), hi23 = _mm_unpackhi_epi32(h2, h3);
            const __m128i y[1][4] = {{_mm_unpacklo_epi64(lo01, lo23), _mm_unpackhi_epi64(lo01, lo23),
                                      _mm_unpacklo_epi64(hi01, hi23), _mm_unpackhi_epi64(hi01, hi23)}};
            f_Interpolate<Sse2, 1>(y, &tv, &v[c]);
        }
        Sse2::StreamFrames(out + 4 * j, v[0], Channels == 2 ? v[1] : v[0]);
    }
    Sse2::Fence();
}

}  // namespace

extern const VectorKernels ResamplerSse2Kernels = {
    RESAMPLER_SSE2,
    Sse2::Lanes,
    UINT32_MAX,
    {f_DecodeBlock<Sse2, StereoInput>, f_DecodeBlock<Sse2, MonoInput>, f_DecodeBlock<Sse2, AverageInput>},
    {f_EmitGather<1>, f_EmitGather<2>},
};
