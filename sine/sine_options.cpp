// sine_out's command line.
#include "sine_options.h"

#include "devaccess/session.h"

#include <getopt.h>

#include <cstdlib>

namespace {

// The option table, searched in this order. Each entry returns its own index from
// getopt_long_only: entries that share a meaning (phi and phase) must still differ, so
// that an abbreviation matching both ("-ph") is reported as ambiguous.
struct OptionEntry {
    const char* name;
    int hasValue;
    // Both selects the case in ReadOptions and is ORed into OptionSet, so aliases such as "freq"
    // and "f" share one bit and behave alike.
    unsigned bit;
};

const OptionEntry f_Table[] = {
    {"freq", required_argument, OptionFreq},  {"f", required_argument, OptionFreq},
    {"amp0", required_argument, OptionAmp0},  {"a0", required_argument, OptionAmp0},
    {"rms0", required_argument, OptionRms0},  {"r0", required_argument, OptionRms0},
    {"amp1", required_argument, OptionAmp1},  {"a1", required_argument, OptionAmp1},
    {"rms1", required_argument, OptionRms1},  {"r1", required_argument, OptionRms1},
    {"phi", required_argument, OptionPhase},  {"phase", required_argument, OptionPhase},
    {"single", no_argument, OptionSingle},
};
constexpr int TableSize = sizeof(f_Table) / sizeof(f_Table[0]);

// getopt returns index + 1, so that no entry returns 0 or '?'.
constexpr int FirstValue = 1;

// The eleven number conversions take their values, in order, from the AbortProgram call at the end
// of ReadOptions, so change both together. The phase range is plain text and does not follow
// PhaseLimit.
const char* const UsageText =
    "Usage: sine_out {-a[mp]0 volts | -r[ms]0 volts} {-a[mp]1 volts | -r[ms]1 volts}\n"
    "                -{phi | phase} degrees [-single] [-f[req] hz]\n"
    "    -amp0, -a0:     Channel 0 amplitude, %1.0f..%1.0f V\n"
    "    -rms0, -r0:     Channel 0 RMS voltage, %1.3f..%1.3f V\n"
    "    -amp1, -a1:     Channel 1 amplitude, %1.0f..%1.0f V\n"
    "    -rms1, -r1:     Channel 1 RMS voltage, %1.3f..%1.3f V\n"
    "    -phase, -phi:   Channel 1 phase, -180...180 degrees\n"
    "    -freq, -f:      Sine frequency, %1.2f..%1.2f Hz, default %1.0f Hz\n"
    "    -single:        DC mode (output amplitude values and exit)\n"
    "\n"
    "    For each channel, specify either amplitude or RMS.\n"
    "    When using -single, frequency and phase are not needed.\n";

}  // namespace

double ParseNumberOption(const char* name, const char* text, double min, double max) {
    char* end = nullptr;
    double value = strtod(text, &end);
    // strtod leaves end at the first character it could not use: "50Hz" stops at the H and is
    // refused. An overflowing "1e999" converts to infinity and is caught by the range check
    // instead.
    if (end == nullptr || *end != '\0')
        AbortProgram("Parameter %s = \"%s\" is not a number.\n", name, text);
    // Written so that a NaN, which compares false with everything, is refused too.
    if (!(value >= min && value <= max))
        AbortProgram("Parameter %s = \"%s\" is out of range (%1.2f .. %1.2f).\n", name, text,
                     min, max);
    return value;
}

void ReadOptions(int argc, char* argv[], SineOptions* options) {
    // The extra entry stays all zeros, which is how getopt_long_only recognises the end of the
    // table.
    option longOptions[TableSize + 1] = {};
    for (int i = 0; i < TableSize; i++)
        longOptions[i] = {f_Table[i].name, f_Table[i].hasValue, nullptr, FirstValue + i};

    opterr = 1;  // the recogniser reports bad options on standard error itself
    for (;;) {
        // A value may start with a minus sign: in "-amp0 -3" the option requires an argument, so
        // "-3" is taken as its value and not as an option.
        int found = getopt_long_only(argc, argv, "", longOptions, nullptr);
        if (found == -1) break;
        int index = found - FirstValue;
        // '?' is 63, giving index 62, well past the 13 table entries.
        if (index < 0 || index >= TableSize) continue;  // ambiguous, unknown or incomplete
        const char* name = f_Table[index].name;
        switch (f_Table[index].bit) {
            case OptionAmp0:
                options->Amplitude0 =
                    ParseNumberOption(name, optarg, -AmplitudeLimit, AmplitudeLimit);
                break;
            case OptionRms0:
                // RMS is stored as amplitude, so 2 V RMS becomes about 2.828 V and RmsLimit maps
                // to 5 V. The amplitude option writes the same field, so the later of the two on
                // the command line wins.
                options->Amplitude0 = ParseNumberOption(name, optarg, -RmsLimit, RmsLimit) * Sqrt2;
                break;
            case OptionAmp1:
                options->Amplitude1 =
                    ParseNumberOption(name, optarg, -AmplitudeLimit, AmplitudeLimit);
                break;
            case OptionRms1:
                options->Amplitude1 = ParseNumberOption(name, optarg, -RmsLimit, RmsLimit) * Sqrt2;
                break;
            case OptionPhase:
                options->Phase = ParseNumberOption(name, optarg, -PhaseLimit, PhaseLimit);
                break;
            case OptionFreq:
                // The limits keep main's divisor above zero and its period between 64 frames
                // (200000 / 3125) and 5120 frames (200000 / 39.0625), which fits the 16-bit
                // BlockFrames.
                options->Frequency = ParseNumberOption(name, optarg, MinFrequency, MaxFrequency);
                break;
            default:  // single: its bit alone
                break;
        }
        options->OptionSet |= f_Table[index].bit;
    }

    // Amp0, rms1 and single give 1 + 8 + 32 = 41 and pass; amp0 and amp1 alone give 5 and end with
    // the usage text. Frequency is not required because it has a default.
    unsigned set = options->OptionSet;
    if (!(set & (OptionAmp0 | OptionRms0)) || !(set & (OptionAmp1 | OptionRms1)) ||
        !(set & (OptionPhase | OptionSingle)))
        AbortProgram(UsageText, -AmplitudeLimit, AmplitudeLimit, -RmsLimit, RmsLimit,
                     -AmplitudeLimit, AmplitudeLimit, -RmsLimit, RmsLimit, MinFrequency,
                     MaxFrequency, DefaultFrequency);
}
