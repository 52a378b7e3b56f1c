// The scalar steady-state loop: the general loop's arithmetic for a known reader and
// writer, called directly so that they inline, with the coefficients computed once per
// input frame. One instantiation per reader/writer pair of the format tables.
#include "resampler_cubic.h"
#include "resampler_frames.h"
#include "resampler_loops.h"

namespace {

// Channels must agree with what Read fills and Write takes. With 1, history[1] is neither read nor
// written back; the averaging readers count as one channel because they fill only frame[0].
template <FrameReader Read, FrameWriter Write, unsigned Channels>
void f_Steady(Resampler* r) {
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
    // A refused read sets full in the local cursor without moving it, so the loop stops between
    // input frames, with history and position still belonging together.
    while (Read(&in, frame)) {
        // Each input frame moves the interval on by one, so 1.0 comes off the position. With a
        // step of 0.5 and a position of 1.0, pos starts at 0, gives outputs at 0 and 0.5, and ends
        // at 1.0 again.
        int32_t pos = position - static_cast<int32_t>(ResamplerOne);
        // The new sample lands one past the interval being drawn: the cubic runs from h0[1] at
        // fraction 0 to h0[2] at 1.0, and h0[0] and h0[3] only shape it.
        f_Shift(h0, frame[0]);
        c0 = f_Coefficients(h0);
        if (Channels == 2) {
            f_Shift(h1, frame[1]);
            c1 = f_Coefficients(h1);
        }
        // This may run zero times when step is above 1.0: a step of 2.0 leaves pos at 2.0 after an
        // output, so the next input frame starts at 1.0 and only the one after it gives output.
        // The step must be positive for the loop to end.
        while (pos <= static_cast<int32_t>(ResamplerOne) - 1) {
            result[0] = f_Evaluate(c0, pos);
            if (Channels == 2) result[1] = f_Evaluate(c1, pos);
            // The result is not tested: with the output full, nothing is stored and out.full is
            // set, while input and position go on advancing.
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

// A loop is matched by the public reader and writer and runs with their inline bodies.
struct ScalarLoop {
    // Matching needs the public functions' addresses, since the inline bodies have internal
    // linkage and so a separate address in each source file that includes them.
    FrameReader fetch;
    FrameWriter store;
    uint32_t channels;
    void (*run)(Resampler*);
};

const ScalarLoop ScalarLoops[] = {
    {ReadStereo16, WriteStereo16, 2, f_Steady<f_ReadStereo16, f_WriteStereo16, 2>},
    {ReadStereo8, WriteStereo16, 2, f_Steady<f_ReadStereo8, f_WriteStereo16, 2>},
    {ReadStereo24, WriteStereo16, 2, f_Steady<f_ReadStereo24, f_WriteStereo16, 2>},
    {ReadStereo16, WriteStereo32, 2, f_Steady<f_ReadStereo16, f_WriteStereo32, 2>},
    {ReadStereo8, WriteStereo32, 2, f_Steady<f_ReadStereo8, f_WriteStereo32, 2>},
    {ReadStereo24, WriteStereo32, 2, f_Steady<f_ReadStereo24, f_WriteStereo32, 2>},

    {ReadMono8, WriteMono16, 1, f_Steady<f_ReadMono8, f_WriteMono16, 1>},
    {ReadMono8, WriteCopy16, 1, f_Steady<f_ReadMono8, f_WriteCopy16, 1>},
    {ReadMono8, WriteMono32, 1, f_Steady<f_ReadMono8, f_WriteMono32, 1>},
    {ReadMono8, WriteCopy32, 1, f_Steady<f_ReadMono8, f_WriteCopy32, 1>},
    {ReadMono16, WriteMono16, 1, f_Steady<f_ReadMono16, f_WriteMono16, 1>},
    {ReadMono16, WriteCopy16, 1, f_Steady<f_ReadMono16, f_WriteCopy16, 1>},
    {ReadMono16, WriteMono32, 1, f_Steady<f_ReadMono16, f_WriteMono32, 1>},
    {ReadMono16, WriteCopy32, 1, f_Steady<f_ReadMono16, f_WriteCopy32, 1>},
    {ReadMono24, WriteMono16, 1, f_Steady<f_ReadMono24, f_WriteMono16, 1>},
    {ReadMono24, WriteCopy16, 1, f_Steady<f_ReadMono24, f_WriteCopy16, 1>},
    {ReadMono24, WriteMono32, 1, f_Steady<f_ReadMono24, f_WriteMono32, 1>},
    {ReadMono24, WriteCopy32, 1, f_Steady<f_ReadMono24, f_WriteCopy32, 1>},

    {ReadAverage8, WriteMono16, 1, f_Steady<f_ReadAverage8, f_WriteMono16, 1>},
    {ReadAverage8, WriteCopy16, 1, f_Steady<f_ReadAverage8, f_WriteCopy16, 1>},
    {ReadAverage8, WriteMono32, 1, f_Steady<f_ReadAverage8, f_WriteMono32, 1>},
    {ReadAverage8, WriteCopy32, 1, f_Steady<f_ReadAverage8, f_WriteCopy32, 1>},
    {ReadAverage16, WriteMono16, 1, f_Steady<f_ReadAverage16, f_WriteMono16, 1>},
    {ReadAverage16, WriteCopy16, 1, f_Steady<f_ReadAverage16, f_WriteCopy16, 1>},
    {ReadAverage16, WriteMono32, 1, f_Steady<f_ReadAverage16, f_WriteMono32, 1>},
    {ReadAverage16, WriteCopy32, 1, f_Steady<f_ReadAverage16, f_WriteCopy32, 1>},
    {ReadAverage24, WriteMono16, 1, f_Steady<f_ReadAverage24, f_WriteMono16, 1>},
    {ReadAverage24, WriteCopy16, 1, f_Steady<f_ReadAverage24, f_WriteCopy16, 1>},
    {ReadAverage24, WriteMono32, 1, f_Steady<f_ReadAverage24, f_WriteMono32, 1>},
    {ReadAverage24, WriteCopy32, 1, f_Steady<f_ReadAverage24, f_WriteCopy32, 1>},
};

}  // namespace

// A linear search, run once per call and not per frame. A reader and writer pair without a row
// here gets false before r is changed.
bool ResamplerRunScalar(Resampler* r) {
    for (const ScalarLoop& loop : ScalarLoops) {
        if (loop.fetch == r->fetch && loop.store == r->store && loop.channels == r->channels) {
            loop.run(r);
            return true;
        }
    }
    return false;
}
