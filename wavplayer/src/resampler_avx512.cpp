// The vector kernels in AVX-512 foundation and byte/word instructions (sixteen lanes), for
// steps up to 1.0. Compiled with the set's own flags (wavplayer/CMakeLists.txt); run only
// where the processor has it (resampler_dispatch.cpp).
#include <immintrin.h>

#include "resampler_lanes.h"

namespace {

struct Avx512 {
    typedef __m512i Vec;
    static constexpr uint32_t Lanes = 16;

    static Vec Add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
    static Vec Sub(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
    static Vec And(Vec a, Vec b) { return _mm512_and_si512(a, b); }
    template <int N> static Vec ShiftLeft(Vec a) { return _mm512_slli_epi32(a, N); }
    template <int N> static Vec ShiftRight(Vec a) { return _mm512_srai_epi32(a, N); }
    template <int N> static Vec ShiftRightLogical(Vec a) { return _mm512_srli_epi32(a, N); }
    static Vec Set1(int32_t x) { return _mm512_set1_epi32(x); }
    static Vec Load(const void* p) { return _mm512_loadu_si512(p); }
    static void Store(void* p, Vec v) { _mm512_storeu_si512(p, v); }
    static Vec LoadMono(const unsigned char* p) {
        return _mm512_slli_epi32(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 8);
    }

    // Signed products: even lanes directly, odd lanes shifted down to the even positions.
    struct Weights {
        Vec t, tOdd;
    };
    static Weights Prepare(Vec t) { return {t, _mm512_srli_epi64(t, 32)}; }
    static Vec Stage(Vec c, const Weights& w) {
        const __m512i half = _mm512_set1_epi64(Half);
        __m512i even = _mm512_add_epi64(_mm512_mul_epi32(c, w.t), half);
        __m512i odd = _mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(c, 32), w.tOdd), half);
        return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even, 24), _mm512_slli_epi64(odd, 8));
    }

    static void StreamFrames(unsigned char* out, Vec left, Vec right) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out),
                            _mm512_unpacklo_epi16(_mm512_packs_epi32(left, left), _mm512_packs_epi32(right, right)));
    }
    static void Fence() { _mm_sfence(); }

    static Vec LaneSteps(uint32_t step) {
        return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                  _mm512_set1_epi32(static_cast<int>(step)));
    }
    static Vec Pick(Vec window, Vec index) { return _mm512_permutexvar_epi32(index, window); }
};

// Six evaluations at a time (three groups of two channels, six of one): measured best.
constexpr unsigned GroupsStereo = 3;
constexpr unsigned GroupsMono = 6;

}  // namespace

extern const VectorKernels ResamplerAvx512Kernels = {
    RESAMPLER_AVX512,
    Avx512::Lanes,
    ResamplerOne,
    {f_DecodeBlock<Avx512, StereoInput>, f_DecodeBlock<Avx512, MonoInput>, f_DecodeBlock<Avx512, AverageInput>},
    {f_EmitWindows<Avx512, 1, GroupsMono>, f_EmitWindows<Avx512, 2, GroupsStereo>},
};
