// The resampler's interface and its general loop: any reader and writer, frame by frame.
// A primed resampler whose reader and writer have a specialised loop runs that instead
// (resampler_loops.h), with the same result bit for bit.
#include "wavplayer/resampler.h"

#include "resampler_cubic.h"
#include "resampler_loops.h"

namespace {

uint32_t f_Step(uint32_t inRate, uint32_t outRate) {
    return static_cast<uint32_t>((static_cast<uint64_t>(inRate) * ResamplerOne) / outRate);
}

}  // namespace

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
    if (ResamplerRunVector(r) || ResamplerRunScalar(r)) return;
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
