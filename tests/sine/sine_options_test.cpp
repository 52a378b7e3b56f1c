// Command lines that sine_out accepts, read in-process: which values and option bits
// come out. Command lines that end the program are run against the real binary
// (sine_out_cmdline_test.cpp).
#include "sine_options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Parses one argument vector in-process. The vector is taken by value because the strings need to
// be writable and have to outlive the parse; the result is plain option values returned by copy.
SineOptions Read(std::vector<std::string> args) {
    // The scan starts at argv[1], so a program name has to fill slot 0. Inserting it can move
    // every string, so it must come before any pointer is taken.
    args.insert(args.begin(), "sine_out");
    std::vector<char*> argv;
    // Even an empty argument yields a valid pointer, to its terminating zero.
    for (std::string& arg : args) argv.push_back(&arg[0]);
    // argv ends in a null pointer, which argc leaves out: the count passed below is args.size(),
    // not argv.size().
    argv.push_back(nullptr);
    // The getopt family keeps its position in globals between calls. Without the reset, a second
    // case in the same process would resume where the previous one stopped; in glibc, 0 also
    // reinitialises the hidden scan state.
    optind = 0;  // a fresh scan each time
    SineOptions options;
    ReadOptions((int)args.size(), argv.data(), &options);
    return options;
}

struct AcceptedCase {
    // Becomes part of the test name, so it must be unique among the cases and use only letters,
    // digits and underscores.
    const char* what;
    std::vector<std::string> args;
    double amplitude0, amplitude1, phase, frequency;
    unsigned optionSet;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.what; }

class AcceptedCommandLine : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedCommandLine, GivesTheseValues) {
    const AcceptedCase& c = GetParam();
    SineOptions o = Read(c.args);
    // The comparison is exact, so an RMS case must state the very double the conversion yields,
    // such as 0.5 * 1.4142135623730951.
    EXPECT_EQ(o.Amplitude0, c.amplitude0);
    EXPECT_EQ(o.Amplitude1, c.amplitude1);
    // Where an option is absent or rejected, the case expects the default: phase 0 here, frequency
    // 50 below.
    EXPECT_EQ(o.Phase, c.phase);
    EXPECT_EQ(o.Frequency, c.frequency);
    // The whole mask is compared, so a stray bit fails too. Bits accumulate while values are
    // overwritten: "-a0 2 -rms0 1" leaves amplitude 1.414 with both Amp0 and Rms0 set.
    EXPECT_EQ(o.OptionSet, c.optionSet);
}

const unsigned Amp0 = OptionAmp0, Rms0 = OptionRms0, Amp1 = OptionAmp1, Rms1 = OptionRms1,
               Phase = OptionPhase, Single = OptionSingle, Freq = OptionFreq;

// An abbreviation counts only if it fits a single table entry: "-pha" selects phase, while "-ph"
// fits both phi and phase and is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedCommandLine,
    ::testing::Values(
        AcceptedCase{"Minimal", {"-a0", "1", "-a1", "1", "-phi", "90"}, 1, 1, 90, 50, Amp0 | Amp1 | Phase},
        AcceptedCase{"LongNames", {"-amp0", "-1.5", "-amp1", "2", "-phase", "-180", "-freq", "3125"},
                     -1.5, 2, -180, 3125, Amp0 | Amp1 | Phase | Freq},
        AcceptedCase{"SingleNeedsNoPhase", {"-a0", "1", "-r1", "0.5", "-single"},
                     1, 0.5 * 1.4142135623730951, 0, 50, Amp0 | Rms1 | Single},
        // "f" is an entry of its own although it also starts "freq".
        AcceptedCase{"ExactEntryBeatsPrefix", {"-f", "39.0625", "-a0", "0", "-a1", "0", "-phi", "0"},
                     0, 0, 0, 39.0625, Freq | Amp0 | Amp1 | Phase},
        AcceptedCase{"UniqueAbbreviations", {"-fr", "100", "-a0", "1", "-r1", "1", "-pha", "45", "-s"},
                     1, 1.4142135623730951, 45, 100, Freq | Amp0 | Rms1 | Phase | Single},
        AcceptedCase{"EqualsForm", {"-freq=100", "-a0=-2", "--a1=3", "--phi=-90"},
                     -2, 3, -90, 100, Freq | Amp0 | Amp1 | Phase},
        // An empty value converts to 0.
        AcceptedCase{"EmptyValueIsZero", {"-a0", "3", "-a0=", "-a1", "1", "-single"},
                     0, 1, 0, 50, Amp0 | Amp1 | Single},
        AcceptedCase{"DoubleDash", {"--freq", "100", "--a0", "1", "--a1", "1", "--single"},
                     1, 1, 0, 100, Freq | Amp0 | Amp1 | Single},
        // The value is the next argument even when it starts with a dash.
        AcceptedCase{"NegativeValueAsNextArgument", {"-a0", "-2.5", "-a1", "-5", "-phi", "-1e1"},
                     -2.5, -5, -10, 50, Amp0 | Amp1 | Phase},
        AcceptedCase{"LastValueOfAChannelWins", {"-a0", "2", "-rms0", "1", "-r1", "1", "-a1", "-3", "-single"},
                     1.4142135623730951, -3, 0, 50, Amp0 | Rms0 | Rms1 | Amp1 | Single},
        AcceptedCase{"NonOptionsIgnoredAnywhere", {"x", "-a0", "1", "y", "-a1", "2", "z", "-single", "w"},
                     1, 2, 0, 50, Amp0 | Amp1 | Single},
        // Bad options are reported by the recogniser and count as not given.
        AcceptedCase{"RejectedOptionsAddNothing",
                     {"-ph", "10", "-a", "1", "-bogus", "-single=1", "-a0", "1", "-a1", "1", "-phi", "5", "-f"},
                     1, 1, 5, 50, Amp0 | Amp1 | Phase},
        AcceptedCase{"DoubleDashEndsOptions", {"-a0", "1", "-a1", "1", "-single", "--", "-f", "100", "-phi", "9"},
                     1, 1, 0, 50, Amp0 | Amp1 | Single},
        AcceptedCase{"RangeBoundsIncluded", {"-a0", "5", "-a1", "-5", "-phi", "180", "-f", "39.0625"},
                     5, -5, 180, 39.0625, Amp0 | Amp1 | Phase | Freq}),
    [](const ::testing::TestParamInfo<AcceptedCase>& param) { return std::string(param.param.what); });

TEST(RmsOption, LargestRmsGivesFullScaleAmplitude) {
    SineOptions o = Read({"-rms0", "3.5355339059327373", "-rms1", "-3.5355339059327373", "-single"});
    EXPECT_DOUBLE_EQ(o.Amplitude0, 5.0);   // within a few bits of 5
    EXPECT_DOUBLE_EQ(o.Amplitude1, -5.0);
    // Tighter than the check above, which allows four representable steps: 5 * 2.3e-16 is
    // 1.15e-15, and doubles just above 5 lie about 8.9e-16 apart, so one step at most passes.
    EXPECT_LE(std::fabs(o.Amplitude0 - 5.0), 5.0 * 2.3e-16);
}

TEST(ParseNumberOption, ReturnsTheValueInsideTheRange) {
    // This and the next line sit exactly on the bounds, which belong to the range.
    EXPECT_EQ(ParseNumberOption("f", "39.0625", 39.0625, 3125.0), 39.0625);
    EXPECT_EQ(ParseNumberOption("f", "3125", 39.0625, 3125.0), 3125.0);
    // Negative zero compares equal to 0.0, so the sign of the result is not checked.
    EXPECT_EQ(ParseNumberOption("a0", "-0", -5.0, 5.0), 0.0);
    // Blanks before the number are skipped, not refused as text.
    EXPECT_EQ(ParseNumberOption("a0", "  1.25", -5.0, 5.0), 1.25);
}

}  // namespace
