// The simulated ADC inputs, read as a program reads them: a channel list, a rate, and one
// overlapped read queued before START_ADC. Each kind is checked by what its samples must be
// mathematically (a fitted sine, the edges of a square, the range and the repeatability of
// noise, the steps of a counter, the DAC seen through a loopback), not by re-computing the
// module's own formula.
#include "sim_fixture.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace simtest {
namespace {

class InputsTest : public SimTest {
protected:
    // `samples` samples of `channels` (interleaved, sample 0 the first after START_ADC) at
    // `rateKHz` in all, through one read; the ADC is stopped again afterwards. The read is
    // queued after START_ADC: before it, it would take what an earlier run left in the FIFO.
    std::vector<int16_t> Acquire(IQM610* m, const std::vector<uint16_t>& channels, double rateKHz, size_t samples) {
        ADC_PARS p{};
        p.ChannelCount = static_cast<uint16_t>(channels.size());
        for (size_t i = 0; i < channels.size(); i++) p.ChannelList[i] = channels[i];
        p.AdcRate = rateKHz;
        EXPECT_TRUE(m->SET_ADC_PARS(&p)) << LastErrorText();
        IoRing ring(m->GetModuleHandle(), 1, samples * 2);
        EXPECT_TRUE(m->START_ADC()) << LastErrorText();
        EXPECT_TRUE(ring.Read(0));
        DWORD bytes = 0, error = 0;
        bool done = ring.Wait(0, 30000, &bytes, &error);
        EXPECT_TRUE(m->STOP_ADC());
        if (!done || error != ERROR_SUCCESS || bytes != samples * 2) {
            ADD_FAILURE() << "read of " << samples << " samples: done " << done << ", error " << error << ", bytes " << bytes;
            return {};
        }
        return std::vector<int16_t>(ring.Buffer(0), ring.Buffer(0) + samples);
    }

    // One module whose input tables are `inputs`, opened, and `samples` of it.
    std::vector<int16_t> AcquireFrom(const std::string& inputs, const std::vector<uint16_t>& channels, double rateKHz,
                                     size_t samples) {
        Release();
        Config("[[module]]\n" + inputs);
        IQM610* m = Open();
        if (m == nullptr) return {};
        return Acquire(m, channels, rateKHz, samples);
    }
};

// Every `count`-th sample from `first` on: one channel of an interleaved stream.
std::vector<int16_t> Channel(const std::vector<int16_t>& s, size_t first, size_t count) {
    std::vector<int16_t> out;
    for (size_t i = first; i < s.size(); i += count) out.push_back(s[i]);
    return out;
}

// Least-squares fit of offset + a·sin(ωt) + b·cos(ωt) to samples at times t.
struct SineFit {
    double amplitude, phaseDeg, offset, worst;  // worst: largest distance of a sample from the fit
};
SineFit FitSine(const std::vector<double>& t, const std::vector<int16_t>& v, double hz) {
    double m[3][4] = {};
    for (size_t i = 0; i < v.size(); i++) {
        double w = 2 * M_PI * hz * t[i];
        double basis[3] = {std::sin(w), std::cos(w), 1.0};
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * v[i];
        }
    }
    for (int p = 0; p < 3; p++) {  // Gauss-Jordan, the matrix being positive definite
        for (int r = 0; r < 3; r++) {
            if (r == p) continue;
            double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; c++) m[r][c] -= f * m[p][c];
        }
    }
    double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], off = m[2][3] / m[2][2];
    SineFit fit{std::hypot(a, b), std::atan2(b, a) * 180.0 / M_PI, off, 0.0};
    for (size_t i = 0; i < v.size(); i++) {
        double w = 2 * M_PI * hz * t[i];
        fit.worst = std::max(fit.worst, std::fabs(v[i] - (off + a * std::sin(w) + b * std::cos(w))));
    }
    return fit;
}

// Difference of two angles in degrees, in (-180, 180].
double AngleDiff(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d <= -180.0) d += 360.0;
    return d;
}

// Upward crossings of `level` (from below it to at or above it).
int RisingCrossings(const std::vector<int16_t>& v, double level) {
    int n = 0;
    for (size_t i = 1; i < v.size(); i++) n += v[i - 1] < level && v[i] >= level;
    return n;
}

// Sample i of the stream is taken at i / rate, whichever channel it belongs to: the fit of
// the sine's channel uses those instants, so amplitude, phase, offset and frequency all
// show, and the second row pair (the sine second in a two-channel list) shows the time base.
TEST_F(InputsTest, SineHasItsAmplitudeFrequencyPhaseAndOffset) {
    struct Case {
        const char* keys;  // input 0's table; "" = the default input
        double amplitude, hz, phase, offset;
        std::vector<uint16_t> channels;  // the sine is input 0; input 7 keeps the default sine
        double rateKHz;
    } cases[] = {
        {"", 8000, 1000, 0, 0, {0}, 100.0},
        {"amplitude = 12000\n", 12000, 1000, 0, 0, {0}, 100.0},
        {"amplitude = 12000\nphase = 90.0\n", 12000, 1000, 90, 0, {0}, 100.0},
        {"amplitude = 12000\nphase = 180.0\n", 12000, 1000, 180, 0, {0}, 100.0},
        {"amplitude = 5000\nphase = -90.0\noffset = 3000\n", 5000, 1000, -90, 3000, {0}, 100.0},
        {"amplitude = 20000\nfrequency = 2500.0\nphase = 45.0\n", 20000, 2500, 45, 0, {0}, 200.0},
        {"amplitude = 9000\nfrequency = 330.0\nphase = -30.0\noffset = -700.5\n", 9000, 330, -30, -700.5, {0}, 50.0},
        // Mode bits 0x20 and 0x40 select no other input.
        {"amplitude = 16000\nfrequency = 1000.0\nphase = 30.0\n", 16000, 1000, 30, 0, {0x47, 0x20}, 100.0},
        {"amplitude = 16000\nfrequency = 1250.0\nphase = 30.0\n", 16000, 1250, 30, 0, {0x20, 0x47, 7}, 300.0},
    };
    const size_t samples = 12000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("input 0: ") + (c.keys[0] ? c.keys : "(default)") + "channels " +
                     std::to_string(c.channels.size()) + ", " + std::to_string(c.rateKHz) + " kHz");
        std::string table = c.keys[0] ? std::string("[[module.input]]\nchannel = 0\nkind = \"sine\"\n") + c.keys : "";
        std::vector<int16_t> s = AcquireFrom(table, c.channels, c.rateKHz, samples);
        ASSERT_EQ(s.size(), samples);
        const double rate = c.rateKHz * 1000.0;
        for (size_t pos = 0; pos < c.channels.size(); pos++) {
            bool mine = (c.channels[pos] & 0x1F) == 0;
            double amplitude = mine ? c.amplitude : 8000, hz = mine ? c.hz : 1000, phase = mine ? c.phase : 0,
                   offset = mine ? c.offset : 0;
            SCOPED_TRACE("list position " + std::to_string(pos));
            std::vector<int16_t> v = Channel(s, pos, c.channels.size());
            std::vector<double> t;
            for (size_t k = 0; k < v.size(); k++) t.push_back(static_cast<double>(k * c.channels.size() + pos) / rate);
            SineFit fit = FitSine(t, v, hz);
            EXPECT_NEAR(fit.amplitude, amplitude, 0.5);
            EXPECT_NEAR(AngleDiff(fit.phaseDeg, phase), 0.0, 0.01);
            EXPECT_NEAR(fit.offset, offset, 0.5);
            EXPECT_LE(fit.worst, 0.75) << "every sample is the sine, rounded";
            // As many periods as the frequency gives over the time acquired.
            double periods = hz * static_cast<double>(samples) / rate;
            EXPECT_NEAR(RisingCrossings(v, offset), periods, 1.0);
        }
    }
}

// Known points of one period of 100 samples (1 kHz at 100 kHz): a quarter period apart.
TEST_F(InputsTest, SinePhaseMovesTheKnownPoints) {
    struct Case {
        double phase;
        int16_t at0, at25, at50, at75;
    } cases[] = {
        {0, 0, 10000, 0, -10000},
        {90, 10000, 0, -10000, 0},
        {180, 0, -10000, 0, 10000},
        {-90, -10000, 0, 10000, 0},
        {270, -10000, 0, 10000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("phase " + std::to_string(c.phase));
        std::vector<int16_t> s = AcquireFrom("[[module.input]]\nchannel = 0\nkind = \"sine\"\namplitude = 10000\nphase = " +
                                                 std::to_string(c.phase) + "\n",
                                             {0}, 100.0, 400);
        ASSERT_EQ(s.size(), 400u);
        for (size_t period = 0; period < 4; period++) {
            EXPECT_EQ(s[period * 100 + 0], c.at0);
            EXPECT_EQ(s[period * 100 + 25], c.at25);
            EXPECT_EQ(s[period * 100 + 50], c.at50);
            EXPECT_EQ(s[period * 100 + 75], c.at75);
        }
    }
    // Rounded and clipped: an amplitude beyond the code range flattens at both ends.
    std::vector<int16_t> s = AcquireFrom("[[module.input]]\nchannel = 0\nkind = \"sine\"\namplitude = 40000\n", {0}, 100.0, 100);
    ASSERT_EQ(s.size(), 100u);
    EXPECT_EQ(s[25], 32767);
    EXPECT_EQ(s[75], -32768);
    EXPECT_EQ(s[10], 23511);  // 40000 sin(36°) = 23511.4
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32768);
}

// The square takes only its two levels, starts each period high for `duty` of it, and has
// as many periods per second as its frequency (or one per `period_samples` scans).
TEST_F(InputsTest, SquareHasItsFrequencyLevelsAndDuty) {
    struct Case {
        const char* keys;
        std::vector<uint16_t> channels;  // the square is input 0, at list position 0
        double rateKHz;
        int16_t high, low;
        double periodScans;  // scans of the square's channel per period
        double duty;
    } cases[] = {
        {"", {0}, 100.0, 8000, -8000, 100, 0.5},
        {"frequency = 2500.0\nhigh = 1000\nlow = -3000\nduty = 0.25\n", {0}, 100.0, 1000, -3000, 40, 0.25},
        {"frequency = 400.0\nhigh = 32767\nlow = -32768\nduty = 0.8\n", {0}, 200.0, 32767, -32768, 500, 0.8},
        {"frequency = 1000.0\nhigh = 5\nlow = 3\n", {0, 7}, 200.0, 5, 3, 100, 0.5},
        {"period_samples = 50\nduty = 0.3\nhigh = 100\nlow = -100\n", {0, 7}, 100.0, 100, -100, 50, 0.3},
        // period_samples counts scans, whatever the rate and the frequency key say.
        {"period_samples = 64\nfrequency = 7.0\nduty = 0.5\n", {0, 7, 9}, 300.0, 8000, -8000, 64, 0.5},
    };
    const size_t samples = 24000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("input 0: ") + (c.keys[0] ? c.keys : "(default)") + "at " + std::to_string(c.rateKHz) +
                     " kHz over " + std::to_string(c.channels.size()) + " channels");
        std::vector<int16_t> s = AcquireFrom(std::string("[[module.input]]\nchannel = 0\nkind = \"square\"\n") + c.keys,
                                             c.channels, c.rateKHz, samples);
        ASSERT_EQ(s.size(), samples);
        std::vector<int16_t> v = Channel(s, 0, c.channels.size());
        EXPECT_EQ(v.front(), c.high) << "a period starts high";
        size_t highs = 0, periods = 0;  // periods begun: rising edges, and the start
        std::vector<size_t> highRuns;
        size_t run = 0;
        for (size_t k = 0; k < v.size(); k++) {
            ASSERT_TRUE(v[k] == c.high || v[k] == c.low) << "sample " << k << " is " << v[k];
            bool high = v[k] == c.high;
            highs += high;
            if (high && (k == 0 || v[k - 1] == c.low)) {
                periods++;
                run = 0;
            }
            if (high) run++;
            if (!high && k > 0 && v[k - 1] == c.high) highRuns.push_back(run);
        }
        double expectedPeriods = std::ceil(static_cast<double>(v.size()) / c.periodScans);
        EXPECT_EQ(static_cast<double>(periods), expectedPeriods);
        ASSERT_FALSE(highRuns.empty());
        for (size_t r : highRuns) EXPECT_NEAR(static_cast<double>(r), c.duty * c.periodScans, 1.0);
        EXPECT_NEAR(static_cast<double>(highs) / v.size(), c.duty, 1.5 / c.periodScans + 0.5 / expectedPeriods);
    }
    // duty 0 never rises, duty 1 never falls.
    std::vector<int16_t> low = AcquireFrom("[[module.input]]\nchannel = 0\nkind = \"square\"\nduty = 0.0\n", {0}, 100.0, 1000);
    std::vector<int16_t> high = AcquireFrom("[[module.input]]\nchannel = 0\nkind = \"square\"\nduty = 1.0\n", {0}, 100.0, 1000);
    ASSERT_EQ(low.size(), 1000u);
    ASSERT_EQ(high.size(), 1000u);
    EXPECT_EQ(std::count(low.begin(), low.end(), -8000), 1000);
    EXPECT_EQ(std::count(high.begin(), high.end(), 8000), 1000);
}

// Noise stays within offset ± amplitude and spreads over it; the same seed gives the same
// samples (again after START_ADC, and in another session), another seed others, and two
// inputs with one seed differ.
TEST_F(InputsTest, NoiseKeepsItsRangeAndRepeatsFromItsSeed) {
    struct Case {
        uint64_t seed;
        double amplitude, offset;  // amplitude 0 = the default table (seed 1, 1000 around 0)
    } cases[] = {
        {1, 0, 0},
        {7, 200, 5000},
        {123456789012ull, 30000, -1000},
        {0, 3, -20},
    };
    const size_t samples = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", amplitude " + std::to_string(c.amplitude) + ", offset " +
                     std::to_string(c.offset));
        auto table = [&](uint64_t seed) {
            std::string t = "[[module.input]]\nchannel = 0\nkind = \"noise\"\n";
            if (c.amplitude == 0 && seed == 1) return t;
            t += "seed = " + std::to_string(seed) + "\n";
            if (c.amplitude != 0) t += "amplitude = " + std::to_string(c.amplitude) + "\noffset = " + std::to_string(c.offset) + "\n";
            return t;
        };
        double amplitude = c.amplitude == 0 ? 1000 : c.amplitude;
        std::vector<int16_t> s = AcquireFrom(table(c.seed), {0}, 100.0, samples);
        ASSERT_EQ(s.size(), samples);
        double lo = c.offset - amplitude, hi = c.offset + amplitude, sum = 0;
        for (int16_t v : s) {
            ASSERT_GE(v, std::floor(lo)) << "below the range";
            ASSERT_LE(v, std::ceil(hi)) << "above the range";
            sum += v;
        }
        const double spread = std::max(1.0, 0.01 * 2 * amplitude);
        EXPECT_LE(*std::min_element(s.begin(), s.end()), lo + spread) << "reaches the bottom of the range";
        EXPECT_GE(*std::max_element(s.begin(), s.end()), hi - spread) << "reaches the top of the range";
        EXPECT_NEAR(sum / samples, c.offset, 0.05 * amplitude + 0.5) << "centred on the offset";
        std::set<int16_t> distinct(s.begin(), s.end());
        EXPECT_GE(distinct.size(), std::min<size_t>(samples / 2, static_cast<size_t>(amplitude))) << "not a few values";

        // Again from START_ADC in the same session: the same samples.
        std::vector<int16_t> again = Acquire(m_, {0}, 100.0, samples);
        EXPECT_TRUE(again == s) << "the same samples after START_ADC again";
        // Another session, same seed: the same; another seed: other samples.
        EXPECT_TRUE(AcquireFrom(table(c.seed), {0}, 100.0, samples) == s) << "the same samples in another session";
        std::vector<int16_t> other = AcquireFrom(table(c.seed + 1), {0}, 100.0, samples);
        ASSERT_EQ(other.size(), samples);
        size_t same = 0;
        for (size_t i = 0; i < samples; i++) same += other[i] == s[i];
        // By chance a sample matches about once in 2·amplitude + 1.
        EXPECT_LT(same, static_cast<size_t>(3.0 * samples / (2 * amplitude) + 10)) << "another seed, other samples";
    }
    // Two inputs with one seed are two different noises.
    std::vector<int16_t> two = AcquireFrom(
        "[[module.input]]\nchannel = 0\nkind = \"noise\"\nseed = 5\n[[module.input]]\nchannel = 1\nkind = \"noise\"\nseed = 5\n",
        {0, 1}, 100.0, 4000);
    ASSERT_EQ(two.size(), 4000u);
    size_t same = 0;
    for (size_t i = 0; i + 1 < two.size(); i += 2) same += two[i] == two[i + 1];
    EXPECT_LT(same, 100u);
}

TEST_F(InputsTest, DcIsItsCodeOnEverySample) {
    for (int code : {0, -1234, 32767, -32768}) {
        SCOPED_TRACE(code);
        std::vector<int16_t> s = AcquireFrom(
            "[[module.input]]\nchannel = 3\nkind = \"dc\"\ncode = " + std::to_string(code) + "\n", {3, 0}, 100.0, 2000);
        ASSERT_EQ(s.size(), 2000u);
        std::vector<int16_t> dc = Channel(s, 0, 2);
        EXPECT_EQ(std::count(dc.begin(), dc.end(), static_cast<int16_t>(code)), 1000);
    }
}

// A counter starts at `start` (as a 16-bit code) and moves by `step` per scan, wrapping
// modulo 65536; every channel of a scan carries the same scan number.
TEST_F(InputsTest, CounterStartsStepsAndWraps) {
    struct Case {
        int start, step;
        int16_t first;
    } cases[] = {
        {0, 1, 0},           {65530, 1, -6},       {32767, 1, 32767},  {-32768, -1, -32768},
        {100, 4097, 100},    {0, -65535, 0},       {1, 65535, 1},      {40000, -3, -25536},
    };
    const size_t scans = 66000;  // past the 16-bit scan number
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + ", step " + std::to_string(c.step));
        // Input 4 is the case, input 9 a plain counter, both in every scan.
        std::vector<int16_t> s = AcquireFrom("[[module.input]]\nchannel = 4\nkind = \"counter\"\nstart = " +
                                                 std::to_string(c.start) + "\nstep = " + std::to_string(c.step) +
                                                 "\n[[module.input]]\nchannel = 9\nkind = \"ramp\"\n",
                                             {4, 9}, 200.0, scans * 2);
        ASSERT_EQ(s.size(), scans * 2);
        std::vector<int16_t> v = Channel(s, 0, 2), plain = Channel(s, 1, 2);
        EXPECT_EQ(v[0], c.first);
        const uint16_t step = static_cast<uint16_t>(c.step);
        size_t wrong = 0, wrapped = 0;
        for (size_t k = 1; k < scans; k++) {
            wrong += static_cast<uint16_t>(v[k] - v[k - 1]) != step;
            wrapped += (c.step > 0 && v[k] < v[k - 1]) || (c.step < 0 && v[k] > v[k - 1]);
            wrong += static_cast<uint16_t>(plain[k] - plain[k - 1]) != 1;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GE(wrapped, 1u) << "wraps around the 16-bit range";
        EXPECT_EQ(plain[0], 0);
        EXPECT_EQ(plain[65536], 0) << "scan 65536 wraps the plain counter to 0";
    }
}

// A loopback input is the DAC output code of its channel times its gain, rounded and
// clipped.
TEST_F(InputsTest, LoopbackScalesTheDacOutputOfItsChannel) {
    struct Case {
        int dacChannel;
        double gain;
        int16_t expected;  // DAC outputs 1001 and -2000
    } cases[] = {
        {0, 1.0, 1001},     {1, 1.0, -2000}, {1, 0.5, -1000}, {0, -1.5, -1502},   {0, 0.3333, 334},
        {0, 40.0, 32767},   {1, 40.0, -32768}, {1, 0.0, 0},   {0, -1000.0, -32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("DAC channel " + std::to_string(c.dacChannel) + ", gain " + std::to_string(c.gain));
        Release();
        Config("[[module]]\n[[module.input]]\nchannel = 2\nkind = \"loopback\"\ndac_channel = " +
               std::to_string(c.dacChannel) + "\ngain = " + std::to_string(c.gain) + "\n");
        IQM610* m = Open();
        ASSERT_NE(m, nullptr);
        short c0 = 1001, c1 = -2000;
        ASSERT_TRUE(m->DAC_SAMPLES(&c0, &c1));
        std::vector<int16_t> s = Acquire(m, {2}, 100.0, 500);
        ASSERT_EQ(s.size(), 500u);
        EXPECT_EQ(std::count(s.begin(), s.end(), c.expected), 500);
    }
}

// While the DAC streams, each loopback sample is the frame put out at that sample's instant:
// a cyclic ramp at 100000 frames/s read at 100 kHz in all advances one frame per sample,
// across both channels of the list, and at 50 kHz two.
TEST_F(InputsTest, LoopbackFollowsTheStreamingDacSampleBySample) {
    for (double rateKHz : {100.0, 50.0}) {
        SCOPED_TRACE(std::to_string(rateKHz) + " kHz");
        Release();
        // Input 0 sees DAC channel 0 (100·j), input 1 the negated channel 1 (-100·j): both 100·j.
        Config(R"(
[[module]]
[[module.input]]
channel = 0
kind = "loopback"
dac_channel = 0
[[module.input]]
channel = 1
kind = "loopback"
dac_channel = 1
gain = -1.0
)");
        IQM610* m = Open();
        ASSERT_NE(m, nullptr);
        const int period = 100;
        ASSERT_TRUE(WriteDacParams(m, 1, DacFlagAlwaysSet | DacFlagCyclic, 0, period));
        IoRing ramp(m->GetModuleHandle(), 1, period * 4);
        for (int j = 0; j < period; j++) {
            ramp.Buffer(0)[2 * j] = static_cast<int16_t>(100 * j);
            ramp.Buffer(0)[2 * j + 1] = static_cast<int16_t>(-100 * j);
        }
        ASSERT_TRUE(ramp.Write(0));
        DWORD bytes = 0, error = 0;
        ASSERT_TRUE(ramp.Wait(0, 10000, &bytes, &error));
        ASSERT_TRUE(m->START_DAC());
        ASSERT_TRUE(WaitFor([&] { return Stats().DacSamples > 0; }, 10000));
        std::vector<int16_t> s = Acquire(m, {0, 1}, rateKHz, 4000);
        ASSERT_EQ(s.size(), 4000u);
        const int advance = static_cast<int>(100.0 / rateKHz);
        size_t wrong = 0;
        for (size_t i = 0; i < s.size(); i++) {
            EXPECT_EQ(s[i] % 100, 0) << "sample " << i << " is a frame of the ramp";
            bool bad = i > 0 && (s[i] / 100 - s[i - 1] / 100 + period) % period != advance;
            if (bad && wrong == 0) ADD_FAILURE() << "first step off at sample " << i << ": " << s[i - 1] << " then " << s[i];
            wrong += bad;
        }
        EXPECT_EQ(wrong, 0u);
        ASSERT_TRUE(m->STOP_DAC());
    }
}

}  // namespace
}  // namespace simtest
