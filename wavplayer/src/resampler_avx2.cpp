// The vector kernels in AVX2 (eight lanes), for steps up to 1.0. Compiled with the set's
// own flags (wavplayer/CMakeLists.txt); run only where the processor has it
// (resampler_dispatch.cpp).
#include <immintrin.h>

#include "resampler_lanes.h"

namespace {

// Supplies the eight-lane integer operations from which the shared decode and emit templates are
// instantiated for the kernel table below.
struct Avx2 {
    typedef __m256i Vec;
    static constexpr uint32_t Lanes = 8;

    static Vec Add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
    static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
    static Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
    template <int N> static Vec ShiftLeft(Vec a) { return _mm256_slli_epi32(a, N); }
    template <int N> static Vec ShiftRight(Vec a) { return _mm256_srai_epi32(a, N); }
    template <int N> static Vec ShiftRightLogical(Vec a) { return _mm256_srli_epi32(a, N); }
    static Vec Set1(int32_t x) { return _mm256_set1_epi32(x); }
    static Vec Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void Store(void* p, Vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    // Reads 16 bytes and widens eight signed samples to the 24-bit scale, so -32768 becomes
    // -8388608.
    static Vec LoadMono(const unsigned char* p) {
        return _mm256_slli_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 8);
    }

    // Signed products: even lanes directly, odd lanes moved down to the even positions.
    struct Weights {
        Vec t, tOdd;
    };
    static Weights Prepare(Vec t) { return {t, _mm256_shuffle_epi32(t, 0xF5)}; }
    // The multiply reads only even lanes, hence two passes. Bits 24 to 55 of each 64-bit product
    // are kept: the even result moves down by 24, while the odd one moves up by 8 to land in its
    // own lane. A logical shift suffices because the upper half is discarded by the blend.
    static Vec Stage(Vec c, const Weights& w) {
        const __m256i half = _mm256_set1_epi64x(Half);
        __m256i even = _mm256_add_epi64(_mm256_mul_epi32(c, w.t), half);
        __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_shuffle_epi32(c, 0xF5), w.tOdd), half);
        return _mm256_blend_epi32(_mm256_srli_epi64(even, 24), _mm256_slli_epi64(odd, 8), 0xAA);
    }

    // Packing saturates to 16 bits. Pack and unpack both work within 128-bit halves, so the eight
    // left/right pairs stay in order. The streaming store requires `out` to be 32-byte aligned.
    static void StreamFrames(unsigned char* out, Vec left, Vec right) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_unpacklo_epi16(_mm256_packs_epi32(left, left), _mm256_packs_epi32(right, right)));
    }
    // Streaming stores are weakly ordered; this orders them before later stores.
    static void Fence() { _mm_sfence(); }

    // Lane k holds k * step; at step 1.0 the last is 7 * 16777216 = 117440512, within 32 bits.
    static Vec LaneSteps(uint32_t step) {
        return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(step)));
    }
    static Vec Pick(Vec window, Vec index) { return _mm256_permutevar8x32_epi32(window, index); }
};

}  // namespace

// Without `extern`, a namespace-scope const would have internal linkage.
extern const VectorKernels ResamplerAvx2Kernels = {
    RESAMPLER_AVX2,
    Avx2::Lanes,
    ResamplerOne,
    {f_DecodeBlock<Avx2, StereoInput>, f_DecodeBlock<Avx2, MonoInput>, f_DecodeBlock<Avx2, AverageInput>},
    {f_EmitWindows<Avx2, 1, 1>, f_EmitWindows<Avx2, 2, 1>},
};
