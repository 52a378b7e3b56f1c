// Which vector set the resampler uses: the kernels this build has, the best set the
// processor offers among them (looked up once), and a ceiling that tests and benchmarks
// lower to compare the sets.
#include <atomic>

#include "resampler_vector.h"

namespace {

constexpr unsigned SetCount = RESAMPLER_AVX512 + 1;

// The kernels compiled into this build, by set; null where a set is not.
const VectorKernels* const BuiltKernels[SetCount] = {
    nullptr,  // the scalar loop has no kernels
#if defined(M24_RESAMPLER_SSE2)
    &ResamplerSse2Kernels,
#else
    nullptr,
#endif
#if defined(M24_RESAMPLER_AVX2)
    &ResamplerAvx2Kernels,
#else
    nullptr,
#endif
#if defined(M24_RESAMPLER_AVX512)
    &ResamplerAvx512Kernels,
#else
    nullptr,
#endif
};

// Whether the processor runs the set's instructions (and the operating system saves its
// registers). Only asked about sets the build has, which are built for x86 only.
bool f_ProcessorHas(unsigned set) {
#if defined(M24_RESAMPLER_SSE2) || defined(M24_RESAMPLER_AVX2) || defined(M24_RESAMPLER_AVX512)
    __builtin_cpu_init();
    switch (set) {
    case RESAMPLER_SSE2: return __builtin_cpu_supports("sse2");
    case RESAMPLER_AVX2: return __builtin_cpu_supports("avx2");
    case RESAMPLER_AVX512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    default: return false;
    }
#else
    (void)set;
    return false;
#endif
}

// The kernels this process may use, by set: those built that the processor runs. Looked
// up once.
struct Dispatch {
    const VectorKernels* kernels[SetCount];
};

const Dispatch& f_Dispatch() {
    static const Dispatch dispatch = [] {
        Dispatch d = {};
        for (unsigned set = 0; set < SetCount; ++set)
            d.kernels[set] = BuiltKernels[set] && f_ProcessorHas(set) ? BuiltKernels[set] : nullptr;
        return d;
    }();
    return dispatch;
}

std::atomic<unsigned> g_ceiling{RESAMPLER_AVX512};

// The best set in use at or below `ceiling` whose emitters take `step`; 0 (scalar) if none.
unsigned f_BestSet(unsigned ceiling, uint32_t step) {
    const Dispatch& d = f_Dispatch();
    for (unsigned set = ceiling < SetCount ? ceiling : SetCount - 1; set > RESAMPLER_SCALAR; --set)
        if (d.kernels[set] && step <= d.kernels[set]->maxStep) return set;
    return RESAMPLER_SCALAR;
}

}  // namespace

const VectorKernels* ResamplerVectorKernels(uint32_t step) {
    return f_Dispatch().kernels[f_BestSet(g_ceiling.load(std::memory_order_relaxed), step)];
}

unsigned ResamplerLimitVectorSet(unsigned ceiling) {
    g_ceiling.store(ceiling, std::memory_order_relaxed);
    return f_BestSet(ceiling, ResamplerOne);
}
