// The vector steady state: the general loop's arithmetic, several output frames at a time,
// for 16-bit input to 16-bit two-channel output. Input is decoded a block at a time into
// planes; output frame j of a block lies at a0 + j * step (8.24, from the block's first
// interval), a0 being position - 1.0. The frames before the first aligned one and after
// the last whole vector are computed here one at a time; the rest by the kernels of the
// instruction set in use (resampler_vector.h).
#include <cstddef>
#include <cstring>

#include "resampler_cubic.h"
#include "resampler_frames.h"
#include "resampler_loops.h"
#include "resampler_vector.h"

namespace {

// The reader/writer pairs the vector loops stand in for.
struct VectorPath {
    FrameReader fetch;
    FrameWriter store;
    uint32_t channels;
    uint32_t inStride;
    VectorInput input;
};

const VectorPath VectorPaths[] = {
    {ReadStereo16, WriteStereo16, 2, 4, StereoInput},
    {ReadMono16, WriteCopy16, 1, 2, MonoInput},
    {ReadAverage16, WriteCopy16, 1, 4, AverageInput},
};

// Whole frames between the cursor's offset and its limit.
uint32_t f_FramesLeft(const SampleCursor* c) {
    return c->stride <= c->limit && c->offset <= c->limit ? (c->limit - c->offset) / c->stride : 0;
}

// The path for this resampler, or null: its reader, writer and channels, whole 4-byte
// output frames, output aligned to 4 bytes.
const VectorPath* f_FindPath(const Resampler* r) {
    for (const VectorPath& v : VectorPaths) {
        if (v.fetch == r->fetch && v.store == r->store && v.channels == r->channels &&
            r->fetchCursor->stride == v.inStride && r->storeCursor->stride == 4 &&
            reinterpret_cast<uintptr_t>(r->storeCursor->base + r->storeCursor->offset) % 4 == 0)
            return &v;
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

void f_SteadyVector(Resampler* r, const VectorPath& path, const VectorKernels& kernels) {
    SampleCursor* in = r->fetchCursor;
    SampleCursor* out = r->storeCursor;
    const uint32_t channels = r->channels;
    const uint64_t step = r->step;
    const uint32_t lanes = kernels.lanes;
    const VectorDecode decode = kernels.decode[path.input];
    const VectorEmit emit = kernels.emit[channels - 1];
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
        decode(src, n, planes);
        for (uint32_t k = 0; k < channels; ++k) memset(planes[k] + VectorLead + n, 0, VectorPad * sizeof(int32_t));
        // Output frames j with a0 + j * step < n * 1.0 fall into this block.
        const uint64_t a0 = static_cast<uint64_t>(r->position) - ResamplerOne;
        const uint64_t end = static_cast<uint64_t>(n) << 24;
        const uint64_t count = a0 < end ? (end - a0 + step - 1) / step : 0;
        const uint32_t emitted = count < room ? static_cast<uint32_t>(count) : room;
        dropped = dropped || count > emitted;
        // One at a time up to the first aligned frame, vectors, then one at a time for the rest.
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

}  // namespace

bool ResamplerRunVector(Resampler* r) {
    const VectorPath* path = f_FindPath(r);
    if (!path) return false;
    const VectorKernels* kernels = ResamplerVectorKernels(r->step);
    if (!kernels) return false;
    f_SteadyVector(r, *path, *kernels);
    return true;
}
