// sine_out's command line: the option table, number conversion with range checks, and
// the required combinations. Every error ends the program through AbortProgram.
#pragma once

// Bit values of the options; every recognised option ORs its bit into the option set.
enum : unsigned {
    OptionAmp0 = 1,
    OptionRms0 = 2,
    OptionAmp1 = 4,
    OptionRms1 = 8,
    OptionPhase = 16,
    OptionSingle = 32,
    OptionFreq = 64,
};

struct SineOptions {
    double Amplitude0 = 0.0;   // volts, signed
    double Amplitude1 = 0.0;   // volts, signed
    double Phase = 0.0;        // degrees, channel 1 relative to channel 0
    double Frequency = 50.0;   // Hz
    unsigned OptionSet = 0;    // bits of the options given
};

// Range limits of the values.
constexpr double AmplitudeLimit = 5.0;
constexpr double RmsLimit = 3.5355339059327373;  // 5 / sqrt(2)
constexpr double Sqrt2 = 1.4142135623730951;
constexpr double PhaseLimit = 180.0;
constexpr double MinFrequency = 39.0625;
constexpr double MaxFrequency = 3125.0;
constexpr double DefaultFrequency = 50.0;

// The value of text, or the end of the program: "is not a number" when text is not
// entirely a number, "is out of range" when the value lies outside min..max.
double ParseNumberOption(const char* name, const char* text, double min, double max);

// Reads argv into options; ends with the usage text when a channel value, or both of
// phase and DC mode, are missing. argv may be reordered (non-options moved to its end).
void ReadOptions(int argc, char* argv[], SineOptions* options);
