// Resampler arithmetic, frame counts, capacity bound, frame readers and writers, and the
// equivalence of the specialised steady-state loops with the general one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wavplayer/resampler.h"

namespace {

// Checks the resampler against independently worked values, a closed formula for the output
// length, and itself. Input is fed through cursors the resampler reads from and writes to, in one
// piece or in chunks, and a final finishing call completes the output; results must not depend on
// the chunking. Positions are fixed-point numbers with 24 fraction bits, so 16777216 stands for
// one input frame. The last part runs the fast loops and the general loop on identical random
// input and compares output bytes, cursors and carried state.
constexpr int32_t Min24 = -8388608;
constexpr int32_t Max24 = 8388607;

// Encodes 24-bit-scale frames as 24-bit little-endian bytes.
std::vector<unsigned char> Encode24(const std::vector<int32_t>& samples) {
    std::vector<unsigned char> bytes;
    for (int32_t s : samples) {
        // The unsigned copy gives two's complement bytes: -2 is stored as FE FF FF. The top byte
        // is dropped, so samples must lie between Min24 and Max24.
        uint32_t u = static_cast<uint32_t>(s);
        bytes.push_back(static_cast<unsigned char>(u));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
        bytes.push_back(static_cast<unsigned char>(u >> 16));
    }
    return bytes;
}

// The step is the input distance between two output frames, and the last flag tells whether the
// output buffer ran out.
struct Converted {
    std::vector<int32_t> samples;  // 24-bit scale, interleaved
    uint32_t step = 0;
    bool full = false;
};

// Runs 24-bit frames (1 or 2 channels, interleaved) through the resampler at full
// 24-bit precision (24-bit readers, 32-bit writers), feeding `chunkFrames` frames per call.
Converted Resample(const std::vector<int32_t>& samples, uint32_t channels, uint32_t inRate,
                   uint32_t outRate, size_t chunkFrames = 0, uint32_t capacityFrames = 0) {
    std::vector<unsigned char> input = Encode24(samples);
    const uint32_t frames = static_cast<uint32_t>(samples.size() / channels);
    // Zero asks for the computed bound, so a run with default arguments also tests that this bound
    // is large enough.
    if (capacityFrames == 0) capacityFrames = ResampledCapacity(frames, inRate, outRate);
    std::vector<unsigned char> output(static_cast<size_t>(capacityFrames) * 4 * channels);
    // The input cursor starts with a limit of 0 and so offers no data until the loop below points
    // it at a chunk.
    SampleCursor in = {input.data(), 0, 3 * channels, 0, 0};
    SampleCursor out = {output.data(), 0, 4 * channels, 0, static_cast<uint32_t>(output.size())};
    Resampler r;
    Converted result;
    EXPECT_EQ(1, ResamplerInit(&r, channels == 1 ? ReadMono24 : ReadStereo24, &in,
                               channels == 1 ? WriteMono32 : WriteStereo32, &out, channels, inRate,
                               outRate));
    result.step = r.step;
    if (chunkFrames == 0) chunkFrames = frames ? frames : 1;
    for (size_t first = 0; first < frames; first += chunkFrames) {
        size_t count = std::min<size_t>(chunkFrames, frames - first);
        // The resampler keeps using this same cursor object, so moving its base and resetting the
        // offset is how the next chunk is supplied. Position and sample history carry over inside
        // the resampler.
        in.base = input.data() + first * 3 * channels;
        in.offset = 0;
        in.limit = static_cast<uint32_t>(count * 3 * channels);
        ResamplerProcess(&r);
    }
    // Called once, after the last chunk. The frame counts the tests expect include whatever this
    // call writes.
    ResamplerFinish(&r);
    result.full = out.full != 0;
    for (uint32_t i = 0; i < out.offset; i += 4) {
        int32_t v;
        // The output is a plain byte buffer, so the value is copied out, which avoids any
        // alignment demand.
        memcpy(&v, output.data() + i, 4);
        EXPECT_EQ(0, v & 0xFF) << "32-bit output carries the signal in its top 24 bits";
        // The shift returns to the 24-bit scale: -1 was written as 00 FF FF FF, reads back as
        // -256, and becomes -1 again.
        result.samples.push_back(v >> 8);
    }
    return result;
}

// Output frame j lies at j * step, and frames are produced up to the last input frame, n - 1. For
// 44100 frames and a step of 14797504 the division gives 49998, plus one for frame 0. A single
// frame has no interval to interpolate in and gives nothing. The 64-bit type is needed because the
// product passes 32 bits from n = 257 on.
uint64_t ExpectedFrames(uint64_t n, uint64_t step) {
    return n < 2 ? 0 : (n - 1) * 16777216 / step + 1;
}

// Both extreme codes can occur. The generator belongs to the caller, so successive calls continue
// one repeatable sequence.
std::vector<int32_t> RandomSamples(std::mt19937& rng, size_t count) {
    std::uniform_int_distribution<int32_t> dist(Min24, Max24);
    std::vector<int32_t> v(count);
    for (int32_t& s : v) s = dist(rng);
    return v;
}

// The result lies on a cubic between y[1] and y[2], with the outer two values shaping the curve; t
// is the 24-bit fraction of the way. In the first case, t = 0.5 between 0 and 8388607 gives
// 4194303.5, which is cut to 4194303.
TEST(CubicInterpolate, MatchesIndependentlyComputedValues) {
    struct Case {
        int32_t y[4];
        int32_t t;
        int32_t expected;
    };
    // Computed with arbitrary-precision integers: three half-up rounded stages, final
    // halving toward zero, clamp.
    const Case cases[] = {
        {{0, 0, 8388607, 8388607}, 8388608, 4194303},
        {{-8388608, 8388607, 8388607, 8388607}, 5592405, 8388607},    // overshoot clamped
        {{8388607, -8388608, -8388608, -8388608}, 5592405, -8388608}, // undershoot clamped
        {{-3, -1, 2, 7}, 1, -1},
        {{100, -200, 300, -400}, 12345678, 233},
        {{-5, -7, -2, -9}, 16777215, -2},
        {{1234567, -7654321, 8000000, -8388608}, 3000000, -5914177},
        {{5, -1, -4, 3}, 7000000, -3},
        {{-1000, -999, -3, -2000}, 9999999, -239},
        {{2477416, -3326950, 4859470, -6768385}, 1215280, -3121707},   // odd negative sum
        {{-3548211, -4436157, 1962324, -2324437}, 1728988, -4027919},
        {{-2084703, 4106980, -5119381, -6281760}, 9468529, -833880},
        {{-6388725, -1477781, 8268298, 5959008}, 13039736, 6815064},   // odd positive sum
        {{2152421, 7234398, 6817736, 3744082}, 5029256, 7597194},
        {{0, 0, 0, -1}, 8388608, 0},
        {{10, 20, 30, 40}, 16777216, 30},                             // t = 1.0 gives y2
        {{-8388608, -8388608, -8388608, -8388608}, 16777216, -8388608},
        {{7, 11, 13, 17}, 0, 11},                                      // t = 0 gives y1
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, CubicInterpolate(c.y, c.t))
            << c.y[0] << " " << c.y[1] << " " << c.y[2] << " " << c.y[3] << " t=" << c.t;
}

// The limit applies to the integer quotient of the rates in either direction. 50000 / 495 is 101
// and is refused, while 5000099 / 50000 is still 100 and passes.
TEST(ResamplerInit, RefusesOutOfRangeConfigurations) {
    SampleCursor in = {}, out = {};
    struct Case {
        FrameReader fetch;
        FrameWriter store;
        uint32_t channels, inRate, outRate;
        int accepted;
    };
    const Case cases[] = {
        {ReadMono16, WriteMono16, 1, 400, 50000, 0},     // quotient 125
        {ReadMono16, WriteMono16, 1, 500, 50000, 1},     // quotient 100
        {ReadMono16, WriteMono16, 1, 495, 50000, 0},     // quotient 101
        {ReadMono16, WriteMono16, 1, 5000099, 50000, 1}, // 100 * out + 99
        {ReadMono16, WriteMono16, 1, 5050000, 50000, 0}, // 101 * out
        {ReadMono16, WriteMono16, 1, 0, 50000, 0},
        {ReadMono16, WriteMono16, 1, 50000, 0, 0},
        {ReadMono16, WriteMono16, 0, 50000, 50000, 0},
        {ReadMono16, WriteMono16, 3, 50000, 50000, 0},
        {nullptr, WriteMono16, 1, 50000, 50000, 0},
        {ReadMono16, nullptr, 1, 50000, 50000, 0},
        {ReadStereo16, WriteStereo16, 2, 44100, 50000, 1},
    };
    for (const Case& c : cases) {
        Resampler r;
        // The odd starting value shows that a refusal actively sets the channel count to 0 and
        // does not just leave the object alone.
        r.channels = 99;
        EXPECT_EQ(c.accepted, ResamplerInit(&r, c.fetch, &in, c.store, &out, c.channels, c.inRate, c.outRate))
            << c.channels << " " << c.inRate << " " << c.outRate;
        EXPECT_EQ(c.accepted ? c.channels : 0u, r.channels);
    }
    // A null resampler must be refused without being written to.
    EXPECT_EQ(0, ResamplerInit(nullptr, ReadMono16, &in, WriteMono16, &out, 1, 1, 1));
}

// Callers may go on after a refusal: processing and finishing must then leave both cursors where
// they were, although input and room for output are available.
TEST(ResamplerInit, RefusedResamplerProducesNothing) {
    unsigned char input[8] = {1, 2, 3, 4, 5, 6, 7, 8}, output[64] = {};
    SampleCursor in = {input, 0, 2, 0, 8}, out = {output, 0, 2, 0, 64};
    Resampler r;
    ASSERT_EQ(0, ResamplerInit(&r, ReadMono16, &in, WriteMono16, &out, 1, 400, 50000));
    ResamplerProcess(&r);
    ResamplerFinish(&r);
    EXPECT_EQ(0u, in.offset);
    EXPECT_EQ(0u, out.offset);
}

TEST(Resampler, EqualRatesReproduceTheInput) {
    std::mt19937 rng(1);
    for (uint32_t channels : {1u, 2u}) {
        std::vector<int32_t> input = RandomSamples(rng, 1000 * channels);
        // Chunks of 77 frames do not divide 1000, so the last call gets only 76.
        Converted c = Resample(input, channels, 48000, 48000, 77);
        // A step of exactly one input frame keeps the fraction at zero, where the interpolation
        // returns its second point unchanged.
        EXPECT_EQ(16777216u, c.step);
        EXPECT_EQ(input, c.samples);
    }
}

TEST(Resampler, From44100To50000) {
    std::mt19937 rng(2);
    // The short lengths have few or no interior intervals with real neighbours on both sides; the
    // long ones need several chunks of 4096 frames.
    for (uint32_t n : {2u, 3u, 4u, 100u, 12345u, 44100u}) {
        Converted c = Resample(RandomSamples(rng, 2 * n), 2, 44100, 50000, 4096);
        // 44100 / 50000 * 16777216 is 14797504.5 and is rounded down.
        EXPECT_EQ(14797504u, c.step);
        // The sample vector is interleaved stereo, hence twice the frame count.
        EXPECT_EQ(2 * ExpectedFrames(n, 14797504), c.samples.size()) << n << " input frames";
    }
    // One second of 44100 Hz gives 49999 frames at 50000 Hz.
    EXPECT_EQ(49999u, ExpectedFrames(44100, 14797504));
}

// The bound is never below the emitted count; feeding the input in pieces changes nothing.
TEST(Resampler, CapacityBoundHoldsForRandomRatesAndLengths) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> rateDist(1, 200000), lengthDist(1, 1500);
    int runs = 0;
    while (runs < 150) {
        uint32_t inRate = rateDist(rng), outRate = rateDist(rng);
        // Pairs of rates beyond the accepted quotient are drawn again. The run counter moves only
        // after both skips, so 150 full comparisons take place.
        if (inRate / outRate > 100 || outRate / inRate > 100) continue;
        // The first four completed runs use lengths 1 to 4, which random drawing would rarely hit;
        // a skipped draw does not use up such a length.
        uint32_t n = runs < 4 ? static_cast<uint32_t>(runs) + 1 : lengthDist(rng);
        uint32_t capacity = ResampledCapacity(n, inRate, outRate);
        if (capacity > 60000) continue;  // keeps the run short
        ++runs;
        std::vector<int32_t> input = RandomSamples(rng, n);
        Converted whole = Resample(input, 1, inRate, outRate);
        // Pieces go down to a single frame, so the state carried between calls is exercised at
        // many boundaries.
        size_t piece = std::uniform_int_distribution<size_t>(1, 64)(rng);
        Converted pieces = Resample(input, 1, inRate, outRate, piece);
        SCOPED_TRACE(testing::Message() << inRate << " -> " << outRate << ", " << n << " frames");
        EXPECT_EQ(ExpectedFrames(n, whole.step), whole.samples.size());
        EXPECT_LE(whole.samples.size(), capacity);
        // The buffer held exactly the computed capacity, so a set flag would mean that the bound
        // was too small.
        EXPECT_FALSE(whole.full);
        EXPECT_EQ(whole.samples, pieces.samples);
    }
}

TEST(Resampler, OneFrameGivesNothingTwoFramesSpanTheInterval) {
    EXPECT_TRUE(Resample({123}, 1, 44100, 50000).samples.empty());
    // From 1000 to 50000 the step is 335544, which fits 50 times into one interval and gives 51
    // frames. From 99999 the step is longer than the interval, and only frame 0 remains.
    for (uint32_t inRate : {1000u, 44100u, 50000u, 99999u}) {
        Converted c = Resample({-500000, 700000}, 1, inRate, 50000);
        ASSERT_EQ(ExpectedFrames(2, c.step), c.samples.size()) << inRate;
        EXPECT_EQ(-500000, c.samples.front());  // output frame 0 is input frame 0
    }
}

TEST(Resampler, ConstantSignalStaysConstant) {
    // At the two extreme levels a rounding error of one unit would either be hidden by the clamp
    // or show as a wrong code, so levels inside the range are tested too.
    for (int32_t level : {Min24, -1, 0, 1234567, Max24}) {
        for (auto rates : {std::make_pair(44100u, 50000u), std::make_pair(50000u, 44100u),
                           std::make_pair(3u, 7u), std::make_pair(9000u, 50000u)}) {
            Converted c = Resample(std::vector<int32_t>(37, level), 1, rates.first, rates.second, 5);
            ASSERT_EQ(ExpectedFrames(37, c.step), c.samples.size());
            // The fatal form stops at the first wrong sample and avoids a flood of identical
            // messages.
            for (int32_t s : c.samples) ASSERT_EQ(level, s) << rates.first << " -> " << rates.second;
        }
    }
}

// A full-scale square wave overshoots on every plateau; the overshoot must be clamped, not
// wrapped: every output inside a high (low) plateau is exactly the top (bottom) code.
TEST(Resampler, FullScaleEdgesAreClamped) {
    // Twenty periods of five low and five high samples make 200 input frames.
    std::vector<int32_t> input;
    for (int period = 0; period < 20; ++period)
        for (int i = 0; i < 10; ++i) input.push_back(i < 5 ? Min24 : Max24);
    for (uint32_t outRate : {50000u, 47000u, 123456u}) {
        Converted c = Resample(input, 1, 44100, outRate, 13);
        ASSERT_EQ(ExpectedFrames(input.size(), c.step), c.samples.size());
        for (size_t j = 0; j < c.samples.size(); ++j) {
            uint64_t pos = static_cast<uint64_t>(j) * c.step;
            // Dropping the 24 fraction bits gives the input interval that the output frame falls
            // in.
            size_t i = static_cast<size_t>(pos >> 24);
            // Intervals across an edge hold intermediate values and are skipped, as is a position
            // at or past the last input frame, which has no right neighbour.
            if (i + 1 >= input.size() || input[i] != input[i + 1]) continue;
            ASSERT_EQ(input[i], c.samples[j]) << "output " << j << " at " << outRate;
        }
        // The extremes over the whole output must also be the end codes, so the skipped edge
        // intervals are covered for reaching full scale.
        EXPECT_EQ(Min24, *std::min_element(c.samples.begin(), c.samples.end()));
        EXPECT_EQ(Max24, *std::max_element(c.samples.begin(), c.samples.end()));
    }
}

TEST(Resampler, CapacityEdges) {
    // Zero is the answer both for no input and for requests that cannot be served, such as a zero
    // rate.
    EXPECT_EQ(0u, ResampledCapacity(0, 44100, 50000));
    EXPECT_EQ(0u, ResampledCapacity(10, 0, 50000));
    EXPECT_EQ(0u, ResampledCapacity(10, 44100, 0));
    // A single frame spans no interval, so only the fixed allowance of two frames remains.
    EXPECT_EQ(2u, ResampledCapacity(1, 44100, 50000));
    EXPECT_EQ(0u, ResampledCapacity(0xFFFFFFFFu, 1000, 50000));  // does not fit 32 bits
    // The rate ratio times 16777216 is below 1 here, so the step rounds down to 0 and could not
    // serve as a divisor.
    EXPECT_EQ(0u, ResampledCapacity(5, 1, 0xFFFFFFFFu));         // step 0
    // ceil((44100 - 1) * 16777216 / 14797504) + 2
    EXPECT_EQ(50001u, ResampledCapacity(44100, 44100, 50000));
}

// ---- Frame readers and writers --------------------------------------------------------

TEST(FrameReaders, DecodeEachFormat) {
    struct Case {
        FrameReader read;
        std::vector<unsigned char> bytes;
        int32_t f0, f1;  // f1 only for two-channel readers
    };
    // Readers bring each width to the 24-bit scale. Unsigned 8-bit values are centred first: 255
    // becomes 127 * 65536 = 8323072. Averages are formed at the larger scale, so bytes 0 and 255
    // give (-128 + 127) * 65536 / 2 = -32768, where an 8-bit average would have lost the half.
    const Case cases[] = {
        {ReadMono8, {0}, -8388608, 0},
        {ReadMono8, {255}, 8323072, 0},
        {ReadMono8, {128}, 0, 0},
        {ReadAverage8, {0, 255}, -32768, 0},
        {ReadAverage8, {255, 255}, 8323072, 0},
        {ReadStereo8, {0, 255}, -8388608, 8323072},
        {ReadMono16, {0x00, 0x80}, -8388608, 0},
        {ReadMono16, {0xFF, 0x7F}, 8388352, 0},
        {ReadMono16, {0xFF, 0xFF}, -256, 0},
        {ReadAverage16, {0x00, 0x80, 0xFF, 0x7F}, -128, 0},
        {ReadAverage16, {0x00, 0x80, 0x00, 0x80}, -8388608, 0},
        {ReadStereo16, {0x34, 0x12, 0xCC, 0xED}, 0x1234 * 256, -0x1234 * 256},
        {ReadMono24, {0x00, 0x00, 0x80}, -8388608, 0},
        {ReadMono24, {0xFF, 0xFF, 0x7F}, 8388607, 0},
        {ReadMono24, {0x56, 0x34, 0x12}, 0x123456, 0},
        {ReadAverage24, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}, -1, 0},  // -1 >> 1, toward minus infinity
        {ReadAverage24, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, -1, 0},
        {ReadStereo24, {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, 1, -1},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        std::vector<unsigned char> bytes = c.bytes;
        // The buffer holds exactly one frame, so its size serves as both stride and limit.
        uint32_t stride = static_cast<uint32_t>(bytes.size());
        SampleCursor cur = {bytes.data(), 0, stride, 0, stride};
        // One-channel readers are expected to leave the second element at this zero.
        int32_t frame[2] = {0, 0};
        ASSERT_EQ(1, c.read(&cur, frame)) << "case " << i;
        EXPECT_EQ(c.f0, frame[0]) << "case " << i;
        EXPECT_EQ(c.f1, frame[1]) << "case " << i;
        EXPECT_EQ(stride, cur.offset);
        // Using the last byte exactly is not an overrun; the flag is reserved for a frame that did
        // not fit.
        EXPECT_EQ(0, cur.full);
    }
}

TEST(FrameWriters, EncodeEachFormat) {
    struct Case {
        FrameWriter write;
        int32_t f0, f1;
        std::vector<unsigned char> expected;
    };
    // The 16-bit writers keep the top 16 of 24 bits without rounding, so 0x123456 becomes 0x1234
    // and -1 stays -1. The 32-bit writers move the sample up by 8 bits and leave the low byte
    // zero. The copy writers put the first element into both output channels.
    const Case cases[] = {
        {WriteMono16, -1, 0, {0xFF, 0xFF}},
        {WriteMono16, 0x123456, 0, {0x34, 0x12}},
        {WriteMono16, -8388608, 0, {0x00, 0x80}},
        {WriteCopy16, 8388607, 0, {0xFF, 0x7F, 0xFF, 0x7F}},
        {WriteStereo16, -256, 256, {0xFF, 0xFF, 0x01, 0x00}},
        {WriteMono32, -1, 0, {0x00, 0xFF, 0xFF, 0xFF}},  // -256
        {WriteMono32, -8388608, 0, {0x00, 0x00, 0x00, 0x80}},
        {WriteCopy32, 0x123456, 0, {0x00, 0x56, 0x34, 0x12, 0x00, 0x56, 0x34, 0x12}},
        {WriteStereo32, 8388607, -2, {0x00, 0xFF, 0xFF, 0x7F, 0x00, 0xFE, 0xFF, 0xFF}},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        // The fill value occurs in none of the expected results, so a byte the writer missed is
        // noticed.
        std::vector<unsigned char> bytes(c.expected.size(), 0xAA);
        uint32_t stride = static_cast<uint32_t>(bytes.size());
        SampleCursor cur = {bytes.data(), 0, stride, 0, stride};
        const int32_t frame[2] = {c.f0, c.f1};
        ASSERT_EQ(1, c.write(&cur, frame)) << "case " << i;
        EXPECT_EQ(c.expected, bytes) << "case " << i;
        EXPECT_EQ(stride, cur.offset);
    }
}

// At offset = limit - stride the frame still fits; one byte further it is refused, the
// cursor is marked full and nothing moves.
TEST(FrameReadersAndWriters, StopAtTheBufferBoundary) {
    struct Reader {
        FrameReader f;
        uint32_t stride;
    };
    const Reader readers[] = {{ReadMono8, 1}, {ReadAverage8, 2}, {ReadStereo8, 2},
                              {ReadMono16, 2}, {ReadAverage16, 4}, {ReadStereo16, 4},
                              {ReadMono24, 3}, {ReadAverage24, 6}, {ReadStereo24, 6}};
    struct Writer {
        FrameWriter f;
        uint32_t stride;
    };
    const Writer writers[] = {{WriteMono16, 2}, {WriteCopy16, 4}, {WriteStereo16, 4},
                              {WriteMono32, 4}, {WriteCopy32, 8}, {WriteStereo32, 8}};
    const uint32_t limit = 30;
    for (const Reader& r : readers) {
        std::vector<unsigned char> buffer(limit, 0);
        int32_t frame[2] = {0, 0};
        // The first read uses up the buffer exactly; the second, at the limit itself, must be
        // refused.
        SampleCursor at = {buffer.data(), 0, r.stride, limit - r.stride, limit};
        EXPECT_EQ(1, r.f(&at, frame));
        EXPECT_EQ(limit, at.offset);
        EXPECT_EQ(0, r.f(&at, frame));
        EXPECT_EQ(1, at.full);
        // One byte further on, only stride - 1 bytes are left. The offset must stay put, so the
        // partial frame is not consumed.
        SampleCursor past = {buffer.data(), 0, r.stride, limit - r.stride + 1, limit};
        EXPECT_EQ(0, r.f(&past, frame));
        EXPECT_EQ(1, past.full);
        EXPECT_EQ(limit - r.stride + 1, past.offset);
        // The limit is smaller than one frame. A test written as offset <= limit - stride would
        // wrap around here: 3 - 4 is 4294967295 in 32 bits, and the frame would be accepted.
        SampleCursor tiny = {buffer.data(), 0, r.stride, 0, r.stride - 1};
        EXPECT_EQ(0, r.f(&tiny, frame));
        EXPECT_EQ(0u, tiny.offset);
    }
    for (const Writer& w : writers) {
        // The bytes behind the limit are a guard that must stay untouched.
        std::vector<unsigned char> buffer(limit + 8, 0x5A);
        const int32_t frame[2] = {-1, -1};
        SampleCursor past = {buffer.data(), 0, w.stride, limit - w.stride + 1, limit};
        EXPECT_EQ(0, w.f(&past, frame));
        EXPECT_EQ(1, past.full);
        EXPECT_EQ(limit - w.stride + 1, past.offset);
        // After a refusal the whole buffer is checked, so a partly written frame would be found as
        // well.
        for (unsigned char b : buffer) ASSERT_EQ(0x5A, b);
        SampleCursor at = {buffer.data(), 0, w.stride, limit - w.stride, limit};
        EXPECT_EQ(1, w.f(&at, frame));
        EXPECT_EQ(0, at.full);
        // This write was allowed, so only the 8 bytes behind the limit must still hold the guard
        // value.
        for (uint32_t i = limit; i < limit + 8; ++i) ASSERT_EQ(0x5A, buffer[i]);
    }
}

TEST(FormatTables, LookUpByBits) {
    EXPECT_EQ(nullptr, FindInputFormat(32));
    EXPECT_EQ(nullptr, FindInputFormat(0));
    EXPECT_EQ(ReadStereo24, FindInputFormat(24)->stereo);
    EXPECT_EQ(3u, FindInputFormat(24)->bytes);
    EXPECT_EQ(ReadAverage8, FindInputFormat(8)->average);
    EXPECT_EQ(nullptr, FindOutputFormat(8));
    // Output widths of 20, 24 and 32 bits share one 4-byte layout and the same writers.
    for (uint32_t bits : {20u, 24u, 32u}) {
        ASSERT_NE(nullptr, FindOutputFormat(bits));
        EXPECT_EQ(4u, FindOutputFormat(bits)->bytes);
        EXPECT_EQ(WriteCopy32, FindOutputFormat(bits)->copy);
    }
    EXPECT_EQ(WriteStereo16, FindOutputFormat(16)->stereo);
}

// ---- Specialised loops ------------------------------------------------------------------

// Distinct functions with the same behaviour: the resampler knows nothing about them and
// takes its general path.
template <FrameReader R>
int Wrapped(SampleCursor* c, int32_t* frame) {
    return R(c, frame);
}
// Both templates share a name. A reader takes a mutable frame and a writer a const one, so the
// function given as argument fits only one of them and selects it.
template <FrameWriter W>
int Wrapped(SampleCursor* c, const int32_t* frame) {
    return W(c, frame);
}

// The strides must match the byte sizes that the two functions handle, because the cursors are
// built from them.
struct Pair {
    FrameReader read, readGeneral;
    FrameWriter write, writeGeneral;
    uint32_t channels, inStride, outStride;
};

// Derives the general version from the same function name, so the two halves of an entry cannot
// drift apart.
#define PAIR(R, W, ch, is, os) {R, Wrapped<R>, W, Wrapped<W>, ch, is, os}
// Holds 30 pairs: three stereo readers with two writers, and six one-channel readers with four.
// Averaging readers take in two channels but deliver one, so they count as one channel with a
// doubled input stride.
const Pair Pairs[] = {
    PAIR(ReadStereo8, WriteStereo16, 2, 2, 4),   PAIR(ReadStereo16, WriteStereo16, 2, 4, 4),
    PAIR(ReadStereo24, WriteStereo16, 2, 6, 4),  PAIR(ReadStereo8, WriteStereo32, 2, 2, 8),
    PAIR(ReadStereo16, WriteStereo32, 2, 4, 8),  PAIR(ReadStereo24, WriteStereo32, 2, 6, 8),
    PAIR(ReadMono8, WriteMono16, 1, 1, 2),       PAIR(ReadMono8, WriteCopy16, 1, 1, 4),
    PAIR(ReadMono8, WriteMono32, 1, 1, 4),       PAIR(ReadMono8, WriteCopy32, 1, 1, 8),
    PAIR(ReadMono16, WriteMono16, 1, 2, 2),      PAIR(ReadMono16, WriteCopy16, 1, 2, 4),
    PAIR(ReadMono16, WriteMono32, 1, 2, 4),      PAIR(ReadMono16, WriteCopy32, 1, 2, 8),
    PAIR(ReadMono24, WriteMono16, 1, 3, 2),      PAIR(ReadMono24, WriteCopy16, 1, 3, 4),
    PAIR(ReadMono24, WriteMono32, 1, 3, 4),      PAIR(ReadMono24, WriteCopy32, 1, 3, 8),
    PAIR(ReadAverage8, WriteMono16, 1, 2, 2),    PAIR(ReadAverage8, WriteCopy16, 1, 2, 4),
    PAIR(ReadAverage8, WriteMono32, 1, 2, 4),    PAIR(ReadAverage8, WriteCopy32, 1, 2, 8),
    PAIR(ReadAverage16, WriteMono16, 1, 4, 2),   PAIR(ReadAverage16, WriteCopy16, 1, 4, 4),
    PAIR(ReadAverage16, WriteMono32, 1, 4, 4),   PAIR(ReadAverage16, WriteCopy32, 1, 4, 8),
    PAIR(ReadAverage24, WriteMono16, 1, 6, 2),   PAIR(ReadAverage24, WriteCopy16, 1, 6, 4),
    PAIR(ReadAverage24, WriteMono32, 1, 6, 4),   PAIR(ReadAverage24, WriteCopy32, 1, 6, 8),
};
#undef PAIR

// The resampler also holds the addresses of the cursors it was set up with, and those need not
// survive the return. Read only its plain values afterwards, such as position and history.
struct Outcome {
    std::vector<unsigned char> output;
    SampleCursor in, out;
    Resampler r;
};

Outcome RunPair(FrameReader read, FrameWriter write, const Pair& p, const std::vector<unsigned char>& input,
                uint32_t inRate, uint32_t outRate, uint32_t chunkFrames, uint32_t outBytes) {
    Outcome o;
    o.output.assign(outBytes, 0);
    o.in = {nullptr, 0, p.inStride, 0, 0};
    o.out = {o.output.data(), 0, p.outStride, 0, outBytes};
    // Clearing the object first makes history entries that were never written equal in both runs,
    // so they can be compared as raw memory.
    memset(&o.r, 0, sizeof(o.r));
    EXPECT_EQ(1, ResamplerInit(&o.r, read, &o.in, write, &o.out, p.channels, inRate, outRate));
    // Chunks are whole frames, so a partial frame can occur only at the very end of the input.
    const size_t chunkBytes = static_cast<size_t>(chunkFrames) * p.inStride;
    for (size_t first = 0; first < input.size(); first += chunkBytes) {
        // The cursor type serves writers too and therefore has a mutable base; the readers only
        // read through it.
        o.in.base = const_cast<unsigned char*>(input.data()) + first;
        o.in.offset = 0;
        o.in.limit = static_cast<uint32_t>(std::min(chunkBytes, input.size() - first));
        ResamplerProcess(&o.r);
    }
    ResamplerFinish(&o.r);
    return o;
}

// Sets the vector loops' ceiling for one scope; back to the best present afterwards.
struct VectorCeiling {
    // The set the resampler reports after the request, which may be lower than the one asked for.
    unsigned inUse;
    explicit VectorCeiling(unsigned ceiling) : inUse(ResamplerLimitVectorSet(ceiling)) {}
    ~VectorCeiling() { ResamplerLimitVectorSet(RESAMPLER_AVX512); }
};

// Every specialised loop (scalar, and each vector set this processor has) against the
// general one, on random input, rates, lengths and chunkings: same bytes, same cursors,
// same resampler state. Fixed rounds cover the common ratio, equal rates and both 100x
// extremes; long rounds cross the vector loops' decoding blocks; every third round the
// output block is too small, and every other one the input ends in a partial frame.
TEST(Resampler, SpecialisedLoopsMatchTheGeneralLoopBitForBit) {
    const std::pair<uint32_t, uint32_t> fixedRates[] = {{44100, 50000}, {48000, 48000}, {500, 50000}, {5000099, 50000}};
    std::uniform_int_distribution<uint32_t> rateDist(1000, 200000);
    std::uniform_int_distribution<int> byteDist(0, 255);
#if defined(__x86_64__)
    EXPECT_GE(ResamplerLimitVectorSet(RESAMPLER_AVX512), unsigned{RESAMPLER_SSE2}) << "SSE2 is part of x86-64";
#endif
    // Indexed by the set constants, so the order here must follow their values.
    const char* const setNames[] = {"scalar", "SSE2", "AVX2", "AVX-512"};
    std::string compared;
    for (unsigned set : {RESAMPLER_SCALAR, RESAMPLER_SSE2, RESAMPLER_AVX2, RESAMPLER_AVX512}) {
        VectorCeiling ceiling(set);
        // A lower set than requested means this one is unavailable. Running on would repeat an
        // earlier comparison under the wrong name, so it is skipped with a note.
        if (ceiling.inUse != set) {
            printf("[ NOTE     ] %s not on this processor or build: its loop is not compared\n", setNames[set]);
            continue;
        }
        compared += compared.empty() ? setNames[set] : std::string(" ") + setNames[set];
        // Each set gets its own input sequence, and the same one again in every run.
        std::mt19937 rng(4 + set);
        for (const Pair& p : Pairs) {
            for (int round = 0; round < 10; ++round) {
                uint32_t inRate = rateDist(rng), outRate = rateDist(rng);
                if (round < 4) inRate = fixedRates[round].first, outRate = fixedRates[round].second;
                // Random rates can reach a quotient of 200, which initialisation refuses. The four
                // fixed pairs all pass.
                if (inRate / outRate > 100 || outRate / inRate > 100) continue;
                const uint32_t longest = round >= 8 ? 9000 : 700;
                uint32_t frames = std::uniform_int_distribution<uint32_t>(1, longest)(rng);
                // Odd rounds add one byte. It forms a partial frame for strides above 1; with a
                // stride of 1 it is simply one more frame.
                std::vector<unsigned char> input(static_cast<size_t>(frames) * p.inStride + round % 2);
                // Mostly full-scale bytes in some rounds, to reach the clamps.
                for (unsigned char& b : input)
                    b = round % 3 == 1 ? static_cast<unsigned char>(byteDist(rng) < 128 ? 0x80 : 0x7F)
                                       : static_cast<unsigned char>(byteDist(rng));
                uint32_t capacity = ResampledCapacity(frames, inRate, outRate);
                // In rounds 2, 5 and 8 the room is about half the bound, so a loop can run out of
                // output in the middle of a chunk. The extra byte in odd rounds is too little for
                // a frame and must stay zero in both runs.
                uint32_t outBytes = (round % 3 == 2 ? capacity / 2 + 1 : capacity) * p.outStride + (round % 2);
                uint32_t chunk = std::uniform_int_distribution<uint32_t>(1, round >= 8 ? 5000 : 300)(rng);
                Outcome fast = RunPair(p.read, p.write, p, input, inRate, outRate, chunk, outBytes);
                Outcome general = RunPair(p.readGeneral, p.writeGeneral, p, input, inRate, outRate, chunk, outBytes);
                SCOPED_TRACE(testing::Message() << "set " << set << ", pair " << (&p - Pairs) << ", " << inRate
                                                << " -> " << outRate << ", " << frames << " frames, chunk " << chunk);
                EXPECT_EQ(general.output, fast.output);
                EXPECT_EQ(general.out.offset, fast.out.offset);
                EXPECT_EQ(general.out.full, fast.out.full);
                // Equal output is not enough: a loop that read too far ahead would show up only in
                // the input cursor or in the carried state.
                EXPECT_EQ(general.in.offset, fast.in.offset);
                EXPECT_EQ(general.in.full, fast.in.full);
                EXPECT_EQ(general.r.position, fast.r.position);
                EXPECT_EQ(0, memcmp(general.r.history, fast.r.history, sizeof(fast.r.history)));
            }
        }
    }
    // Which loops this run compared, in the output and in the test report.
    printf("[ NOTE     ] loops compared: %s\n", compared.c_str());
    // Leaves a record of which sets were really compared, since a skipped set does not make the
    // test fail.
    RecordProperty("loops_compared", compared);
}

}  // namespace
