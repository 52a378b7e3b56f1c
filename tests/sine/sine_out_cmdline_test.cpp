// sine_out's command line, run through the real program: what a user sees for each
// argument vector, and that a bad command line ends the program before any module is
// touched. The recogniser's own reports on standard error are in the C runtime's words;
// only their presence and the option they name are checked.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const Usage =
    "Usage: sine_out {-a[mp]0 volts | -r[ms]0 volts} {-a[mp]1 volts | -r[ms]1 volts}\n"
    "                -{phi | phase} degrees [-single] [-f[req] hz]\n"
    "    -amp0, -a0:     Channel 0 amplitude, -5..5 V\n"
    "    -rms0, -r0:     Channel 0 RMS voltage, -3.536..3.536 V\n"
    "    -amp1, -a1:     Channel 1 amplitude, -5..5 V\n"
    "    -rms1, -r1:     Channel 1 RMS voltage, -3.536..3.536 V\n"
    "    -phase, -phi:   Channel 1 phase, -180...180 degrees\n"
    "    -freq, -f:      Sine frequency, 39.06..3125.00 Hz, default 50 Hz\n"
    "    -single:        DC mode (output amplitude values and exit)\n"
    "\n"
    "    For each channel, specify either amplitude or RMS.\n"
    "    When using -single, frequency and phase are not needed.\n";

struct CommandLineCase {
    const char* what;
    std::vector<std::string> args;
    std::string out;                   // the whole standard output
    std::vector<std::string> errParts; // texts the standard error must contain
    std::string config;                // simulator configuration; empty = default module
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.what; }

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, PrintsAndEndsBeforeTouchingTheModule) {
    const CommandLineCase& c = GetParam();
    e2e::Sandbox box;
    e2e::Run run;
    run.program = "sine_out";
    run.args = c.args;
    run.config = c.config;
    run.closeStdinAfterKeys = true;
    run.timeoutMs = 20000;  // a program that went on to the module would wait for a key
    e2e::Result r = box.run(run);

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    for (const std::string& part : c.errParts) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    if (c.errParts.empty()) {
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(e2e::CountLines(r.trace, "CreateQInstance"), 0u);
    EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule"), 0u);
}

std::string OutOfRange(const std::string& name, const std::string& text, const std::string& bounds) {
    return "Parameter " + name + " = \"" + text + "\" is out of range (" + bounds + ").\n";
}
std::string NotANumber(const std::string& name, const std::string& text) {
    return "Parameter " + name + " = \"" + text + "\" is not a number.\n";
}

const std::string Amp = "-5.00 .. 5.00", Rms = "-3.54 .. 3.54", Deg = "-180.00 .. 180.00",
                  Hz = "39.06 .. 3125.00";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        // Missing combinations: the usage text, after the whole line was read.
        CommandLineCase{"NoArguments", {}, Usage, {}, ""},
        CommandLineCase{"NoPhaseNorSingle", {"-a0", "1", "-a1", "1"}, Usage, {}, ""},
        CommandLineCase{"NoChannel0", {"-a1", "1", "-phi", "0", "-f", "100"}, Usage, {}, ""},
        CommandLineCase{"NoChannel1", {"-r0", "1", "-single"}, Usage, {}, ""},
        CommandLineCase{"OnlyNonOptions", {"a0", "1", "a1", "1", "single"}, Usage, {}, ""},
        CommandLineCase{"DoubleDashEndsOptions", {"-a0", "1", "-a1", "1", "--", "-phi", "0"}, Usage, {}, ""},
        // Rejected by the recogniser: reported on standard error, counted as not given.
        CommandLineCase{"AmbiguousPh", {"-ph", "10", "-a0", "1", "-a1", "1"}, Usage, {"-ph", "ambiguous"}, ""},
        CommandLineCase{"AmbiguousA", {"-a", "1", "-a1", "1", "-phi", "0"}, Usage, {"-a'", "ambiguous"}, ""},
        CommandLineCase{"AmbiguousAmp", {"-amp", "1", "-a1", "1", "-single"}, Usage, {"-amp'", "ambiguous"}, ""},
        CommandLineCase{"AmbiguousRms", {"--rms", "1", "-a1", "1", "-single"}, Usage, {"rms'", "ambiguous"}, ""},
        CommandLineCase{"Unrecognised", {"-a0", "1", "-a1", "1", "-volts", "3", "-x"}, Usage, {"volts", "-x"}, ""},
        CommandLineCase{"SingleTakesNoValue", {"-a0", "1", "-a1", "1", "-single=1"}, Usage, {"single"}, ""},
        CommandLineCase{"ValueMissingAtTheEnd", {"-a0", "1", "-a1", "1", "-phi"}, Usage, {"phi"}, ""},
        // Values outside their range, with the bounds as printed.
        CommandLineCase{"Rms0AboveItsRange", {"-rms0", "3.6"}, OutOfRange("rms0", "3.6", Rms), {}, ""},
        CommandLineCase{"R1BelowItsRange", {"-a0", "1", "-r1", "-3.54"}, OutOfRange("r1", "-3.54", Rms), {}, ""},
        CommandLineCase{"A0AboveItsRange", {"-a0", "5.01"}, OutOfRange("a0", "5.01", Amp), {}, ""},
        CommandLineCase{"Amp1BelowItsRange", {"-amp1", "-5.000001"}, OutOfRange("amp1", "-5.000001", Amp), {}, ""},
        CommandLineCase{"PhaseBeyond180", {"-phase", "180.5"}, OutOfRange("phase", "180.5", Deg), {}, ""},
        CommandLineCase{"FBelowItsRange", {"-f", "39"}, OutOfRange("f", "39", Hz), {}, ""},
        CommandLineCase{"FreqAboveItsRange", {"--freq=3125.01"}, OutOfRange("freq", "3125.01", Hz), {}, ""},
        // An abbreviation is reported under the table name it selected.
        CommandLineCase{"AbbreviationNamedInFull", {"-fr", "30"}, OutOfRange("freq", "30", Hz), {}, ""},
        CommandLineCase{"PhaAbbreviation", {"-pha=-181"}, OutOfRange("phase", "-181", Deg), {}, ""},
        // Not numbers and infinities: refused like any value out of range.
        CommandLineCase{"NanPhase", {"-a0", "1", "-a1", "1", "-phi", "nan"}, OutOfRange("phi", "nan", Deg), {}, ""},
        CommandLineCase{"NanFrequency", {"-f", "NAN", "-a0", "1", "-a1", "1", "-single"}, OutOfRange("f", "NAN", Hz), {}, ""},
        CommandLineCase{"NanAmplitude", {"-a1=-nan"}, OutOfRange("a1", "-nan", Amp), {}, ""},
        CommandLineCase{"NanRms", {"-r0", "nan(0x1)"}, OutOfRange("r0", "nan(0x1)", Rms), {}, ""},
        CommandLineCase{"Infinity", {"-a0", "inf"}, OutOfRange("a0", "inf", Amp), {}, ""},
        CommandLineCase{"MinusInfinity", {"-freq", "-Infinity"}, OutOfRange("freq", "-Infinity", Hz), {}, ""},
        // Text that is not entirely a number.
        CommandLineCase{"UnitAfterTheNumber", {"-a0", "5V"}, NotANumber("a0", "5V"), {}, ""},
        CommandLineCase{"Word", {"--a0=abc"}, NotANumber("a0", "abc"), {}, ""},
        CommandLineCase{"IncompleteExponent", {"-r1", "1e"}, NotANumber("r1", "1e"), {}, ""},
        // An empty value converts to 0 and is accepted, like any complete number.
        CommandLineCase{"EmptyValueAccepted", {"-a0=", "-a1", "1"}, Usage, {}, ""},
        // The next argument is the value, whatever it starts with.
        CommandLineCase{"DashesTakenAsValue", {"-phi", "--", "-a0", "1"}, NotANumber("phi", "--"), {}, ""},
        CommandLineCase{"OptionNameTakenAsValue", {"-a0", "-a1", "1"}, NotANumber("a0", "-a1"), {}, ""},
        // The first offending option ends the program, before the combinations are checked.
        CommandLineCase{"FirstErrorWins", {"-a0", "9", "-a1", "x"}, OutOfRange("a0", "9", Amp), {}, ""},
        CommandLineCase{"ErrorAfterRejectedOption", {"-ph", "1", "-f", "1k"}, NotANumber("f", "1k"), {"-ph"}, ""},
        // The library version is checked first.
        CommandLineCase{"VersionBeforeCommandLine", {"-a0", "x"},
                        "Qusbapi.dll version mismatch (found 3.4, need 3.3)\n", {}, "library_version = \"3.4\"\n"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& param) { return std::string(param.param.what); });

}  // namespace
