// Cubic resampler, frame readers and writers.
#include "wavplayer/resampler.h"

#include <cstddef>
#include <cstring>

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

inline int f_ReadMono16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = f_S16(p) * 256;
    return 1;
}

inline int f_ReadAverage16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (f_S16(p) + f_S16(p + 2)) * 128;
    return 1;
}

inline int f_ReadStereo16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = f_S16(p) * 256;
    frame[1] = f_S16(p + 2) * 256;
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

uint32_t ResampledCapacity(uint32_t frames, uint32_t inRate, uint32_t outRate) {
    if (frames == 0 || inRate == 0 || outRate == 0) return 0;
    uint64_t step = f_Step(inRate, outRate);
    if (step == 0) return 0;
    uint64_t bound = ((static_cast<uint64_t>(frames) - 1) * ResamplerOne + step - 1) / step + 2;
    return bound > UINT32_MAX ? 0 : static_cast<uint32_t>(bound);
}
