// Simulator configuration: the modules in the virtual slots, their signals and faults.
#pragma once

#include "devaccess/qusbapi.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace m24sim {

// One injected failure of a library operation.
struct FaultSpec {
    enum class When { Always, At, From };
    std::string op;            // operation name as traced, e.g. "START_ADC"
    When when = When::Always;
    uint64_t n = 0;            // call number for At / From (1 = first call)
    bool hasAddress = false;   // ReadModuleMemory / WriteModuleMemory: only this address
    uint32_t address = 0;
    bool hasValue = false;     // flag or value argument must match (enable, slot, channel...)
    int64_t value = 0;
    uint32_t error = ERROR_GEN_FAILURE;
    std::string text;
    uint64_t calls = 0;        // matching calls so far (process lifetime, guarded by the library lock)
};

// Signal on one ADC input.
struct InputSpec {
    enum class Kind { Sine, Square, Dc, Counter, Noise, Loopback };
    Kind kind = Kind::Sine;
    double amplitude = 8000.0;  // sine, noise
    double frequency = 1000.0;  // sine, square (Hz)
    double phase = 0.0;         // sine, degrees
    double offset = 0.0;        // sine, noise
    int high = 8000, low = -8000;  // square
    uint32_t periodSamples = 0;    // square: period in scans instead of frequency
    double duty = 0.5;             // square
    int code = 0;                  // dc
    int start = 0, step = 1;       // counter
    uint64_t seed = 1;             // noise
    int dacChannel = 0;            // loopback
    double gain = 1.0;             // loopback
};

// Faults of the data handle. Request numbers count from 1 per direction since OpenModule.
struct StreamFaults {
    uint64_t readErrorFrom = 0;     // 0 = never
    uint64_t readErrorAt = 0;       // only this read fails
    uint32_t readError = ERROR_GEN_FAILURE;
    uint64_t readShort = 0;         // this read completes with readShortBytes
    uint32_t readShortBytes = 0;
    uint64_t readStallFrom = 0;
    uint64_t writeErrorFrom = 0;
    uint64_t writeErrorAt = 0;
    uint32_t writeError = ERROR_GEN_FAILURE;
    uint64_t writeStallFrom = 0;
    uint64_t dacUnderruns = 0;      // the first N DAC frame periods after the clock starts find no frame
    uint64_t readSubmitErrorFrom = 0;
    uint64_t readSubmitErrorAt = 0;
    uint64_t writeSubmitErrorFrom = 0;
    uint64_t writeSubmitErrorAt = 0;
    uint32_t submitError = ERROR_GEN_FAILURE;
    uint64_t cancelErrorFrom = 0;   // CancelIo calls from this one on report a failure
    uint32_t cancelError = ERROR_GEN_FAILURE;
    int64_t unplugAfterMs = -1;     // -1 = never
};

struct ModuleSpec {
    int slot = 0;
    std::string model = "M610";      // "M610" or "M840"
    std::string name;               // what GetModuleName reports; empty = the model's name
    std::string serial = "610A0001";
    char revision = 'B';
    double clockKHz = 48000.0;
    int firmwareMajor = 3, firmwareMinor = 10;
    std::string firmwareText = "3.10";
    bool dac = true;
    std::array<double, 128> dacOffset{}, dacScale{}, adcOffset{}, adcScale{};
    std::vector<uint8_t> descriptor;  // 128 bytes
    std::vector<uint8_t> userFlash;   // 512 bytes
    bool ttlLoopback = false;
    uint16_t ttlValue = 0;
    std::array<InputSpec, 32> inputs{};
    std::string captureDac;           // WAV file, empty = none
    std::string ttlLog;               // text file, empty = none
    bool resetState = false;
    bool prepared = true;             // M840: CHECK_MODULE succeeds without PREPARE_MODULE
    uint32_t adcFifoSamples = 65536;
    uint32_t dacFifoFrames = 32768;
    StreamFaults stream;
    std::vector<FaultSpec> faults;
};

struct Config {
    std::string source;               // file name, or "" for the built-in default
    DWORD libraryVersion = 0x30003;
    bool traceIo = false;
    uint32_t engineTickUs = 1000;     // engine wake-up period while streaming
    uint32_t engineStallUs = 0;       // host hold-off of the engine beyond this pauses the module; 0 = never
    std::string report;               // final-state report file, empty = none
    std::string timeline;             // timeline file (M24SIM_TIMELINE wins), empty = none
    uint32_t writerQueueKib = 16384;  // bound of each diagnostic file's write queue
    std::vector<ModuleSpec> modules;
    std::vector<FaultSpec> faults;    // apply to every module and to CreateQInstance
};

// The default: one M610 with a DAC in slot 0.
std::unique_ptr<Config> DefaultConfig();

// Reads a TOML configuration, `text` read from `path`. On error returns null and sets
// `error` to one line naming the file, the line and the key.
std::unique_ptr<Config> LoadConfig(const std::string& path, const std::string& text, std::string& error);

// Firmware text "3.10" -> major 3, minor 10. False when malformed.
bool ParseFirmware(const std::string& text, int& major, int& minor);

ModuleSpec DefaultModule(int slot);

}  // namespace m24sim
