// Reading the TOML configuration. Every problem becomes one line: file, line, key, reason.
#include "config.h"

#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>

namespace m24sim {
namespace {

// Limits of the numbers that are not integers.
constexpr double kMinClockKHz = 1000.0;      // a module's oscillator: 1 MHz ..
constexpr double kMaxClockKHz = 200000.0;    // .. 200 MHz
constexpr double kCodeLimit = 1000000.0;     // amplitudes and offsets, in codes (outputs clip at 16 bits)
constexpr double kMaxSignalHz = 10000000.0;  // input signal frequency
constexpr double kMaxGain = 1000.0;          // loopback gain

// Thrown by Fail and CheckKeys and caught only in LoadConfig, which puts the file name in front.
// It does not derive from std::exception, so it needs the catch clause of its own there.
struct ConfigError {
    uint32_t line;
    std::string key;
    std::string what;
};

// Takes the line from the node at fault, so callers should pass the most specific node they hold.
// Because it never returns, the getters below can dereference their optional right after the
// check.
[[noreturn]] void Fail(const toml::node& node, const std::string& key, const std::string& what) {
    throw ConfigError{node.source().begin.line, key, what};
}

// Rejects keys that are not in `allowed`, so that a typo is caught.
void CheckKeys(const toml::table& table, const std::string& prefix,
               std::initializer_list<const char*> allowed) {
    for (auto&& [k, v] : table) {
        bool known = false;
        for (const char* a : allowed) known = known || k.str() == a;
        if (!known) {
            // The key's own line is preferred; a source line of 0 means toml++ has no position for
            // it, and the value's line is used instead. The prefix makes the name complete, as in
            // "module[0].slto".
            throw ConfigError{k.source().begin.line ? k.source().begin.line : v.source().begin.line,
                              prefix + std::string(k.str()), "unknown key"};
        }
    }
}

// value_exact takes TOML integers only, so 3.0 or "3" is refused, not converted. Both bounds are
// inclusive, and callers narrow the result with a static_cast, so lo and hi must fit the type they
// cast to.
int64_t GetInt(const toml::node& node, const std::string& key, int64_t lo, int64_t hi) {
    auto v = node.value_exact<int64_t>();
    if (!v) Fail(node, key, "expected an integer");
    if (*v < lo || *v > hi) {
        Fail(node, key, "value " + std::to_string(*v) + " out of range " + std::to_string(lo) +
                            ".." + std::to_string(hi));
    }
    return *v;
}

std::string Shown(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Calibration coefficients are the bytes of a description, which a module may hold in any
// state (an erased one holds not-a-number): every value is taken, only the type is checked.
double GetCoefficient(const toml::node& node, const std::string& key) {
    // Integers count as numbers here, so `dac_scale = 1` gives 1.0 just as `1.0` does.
    if (!node.is_number()) Fail(node, key, "expected a number");
    return *node.value<double>();
}

// A finite number within lo..hi.
double GetNumber(const toml::node& node, const std::string& key, double lo, double hi) {
    double v = GetCoefficient(node, key);
    // TOML can write nan and inf. This test has to come before the range test, because
    // not-a-number compares false with both bounds and would pass it.
    if (!std::isfinite(v)) Fail(node, key, "value " + Shown(v) + " is not a finite number");
    if (v < lo || v > hi) Fail(node, key, "value " + Shown(v) + " out of range " + Shown(lo) + ".." + Shown(hi));
    return v;
}

bool GetBool(const toml::node& node, const std::string& key) {
    auto v = node.value_exact<bool>();
    if (!v) Fail(node, key, "expected true or false");
    return *v;
}

std::string GetString(const toml::node& node, const std::string& key) {
    auto v = node.value_exact<std::string>();
    if (!v) Fail(node, key, "expected a string");
    return *v;
}

// The reference points into the parsed tree, so it is valid only while the root table in
// LoadConfig lives. Settings must be copied out of it, as the Read functions do.
const toml::table& GetTable(const toml::node& node, const std::string& key) {
    if (!node.is_table()) Fail(node, key, "expected a table");
    return *node.as_table();
}

// An array of tables, or a single table (for `key = {...}`).
std::vector<const toml::table*> GetTables(const toml::node& node, const std::string& key) {
    // These pointers also refer into the parsed tree. A single table gives a list of one, so
    // callers number it [0] in their messages; an empty array gives an empty list.
    std::vector<const toml::table*> out;
    if (node.is_table()) {
        out.push_back(node.as_table());
    } else if (node.is_array()) {
        // An element that is not a table is reported at its own line, though the key in the
        // message carries no index.
        for (const toml::node& e : *node.as_array()) out.push_back(&GetTable(e, key));
    } else {
        Fail(node, key, "expected a table or an array of tables");
    }
    return out;
}

// Bytes as an array of integers 0..255 or a hex string (spaces allowed).
std::vector<uint8_t> GetBytes(const toml::node& node, const std::string& key, size_t maxSize) {
    std::vector<uint8_t> out;
    if (node.is_array()) {
        for (const toml::node& e : *node.as_array()) {
            out.push_back(static_cast<uint8_t>(GetInt(e, key, 0, 255)));
        }
    } else if (node.is_string()) {
        std::string hex;
        std::string text = *node.value<std::string>();
        // Separators are dropped before the digits are paired, so "4D:32 34" and "4D3234" both
        // give the bytes 4D, 32, 34, and a separator may even stand inside a pair.
        for (char c : text) {
            if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
            // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte
            // would be where char is signed. Only hex digits get past this point, so the stoi
            // below cannot throw.
            if (!isxdigit(static_cast<unsigned char>(c))) Fail(node, key, "not a hex digit in the byte string");
            hex += c;
        }
        if (hex.size() % 2 != 0) Fail(node, key, "odd number of hex digits");
        for (size_t i = 0; i < hex.size(); i += 2) {
            out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
    } else {
        Fail(node, key, "expected an array of bytes or a hex string");
    }
    // The callers copy the result into an area of exactly maxSize bytes, so this bound is what
    // keeps that copy inside it.
    if (out.size() > maxSize) Fail(node, key, "more than " + std::to_string(maxSize) + " bytes");
    return out;
}

// A calibration table: one number for all 128 entries, or an array of up to 128.
void GetCalibration(const toml::node& node, const std::string& key, std::array<double, 128>& table) {
    // The table already holds the module's defaults. One number overwrites all of them, while a
    // short array replaces only its first entries: `dac_scale = [0.5, 2.0]` sets entries 0 and 1
    // and leaves 2 to 127 at 1.0.
    if (node.is_number()) {
        table.fill(GetCoefficient(node, key));
        return;
    }
    if (!node.is_array()) Fail(node, key, "expected a number or an array of numbers");
    const toml::array& a = *node.as_array();
    if (a.size() > table.size()) Fail(node, key, "more than 128 entries");
    for (size_t i = 0; i < a.size(); i++) table[i] = GetCoefficient(a[i], key);
}

// Makes a relative path relative to the configuration file's directory, not the working directory:
// "out.wav" named in "/tmp/sim/a.toml" becomes "/tmp/sim/out.wav". An empty path stays empty,
// which OpenCapture takes as no capture. If the configuration path has no slash, the path is
// returned unchanged.
std::string ResolvePath(const std::string& configPath, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    size_t slash = configPath.rfind('/');
    if (slash == std::string::npos) return path;
    return configPath.substr(0, slash + 1) + path;
}

// The names a fault's `op` may have; ReadFault refuses others, so a new operation must be listed
// here before a configuration can name it. The set is built on first use and never freed, so no
// destructor runs for it at exit.
const std::set<std::string>& OperationNames() {
    static const std::set<std::string>* names = new std::set<std::string>{
        "CreateQInstance", "OpenModule", "CloseModule", "ReleaseInstance", "GetModuleHandle",
        "GetModuleName", "GetUsbSpeed", "GetLastErrorText", "GET_ADC_PARS", "SET_ADC_PARS",
        "START_ADC", "STOP_ADC", "ReadData", "GET_DAC_PARS", "SET_DAC_PARS", "START_DAC",
        "STOP_DAC", "WriteData", "DAC_SAMPLE", "DAC_SAMPLES", "ENABLE_TTL_OUT", "TTL_IN",
        "TTL_OUT", "ENABLE_FLASH_WRITE", "READ_USER_FLASH", "WRITE_USER_FLASH",
        "GET_MODULE_DESCRIPTION", "WRITE_MODULE_DESCRIPTION", "ReadModuleMemory",
        "WriteModuleMemory", "PREPARE_MODULE", "CHECK_MODULE", "READ_FLASH_WORD", "WRITE_FLASH_WORD",
        "Qusbbase::CreateQInstance", "Qusbbase::OpenModule", "Qusbbase::CloseModule", "Qusbbase::GetModuleName",
        "StoreState"};
    return *names;
}

// Reads one fault, for the whole library or for one module; the prefix, such as "fault[0]." or
// "module[1].fault[0].", tells them apart in messages. With none of at, from and always given,
// `when` and `n` keep the defaults of FaultSpec.
FaultSpec ReadFault(const toml::table& t, const std::string& prefix) {
    CheckKeys(t, prefix, {"op", "at", "from", "always", "address", "value", "error", "text"});
    FaultSpec f;
    const toml::node* op = t.get("op");
    if (op == nullptr) Fail(t, prefix + "op", "missing (the operation to fail)");
    f.op = GetString(*op, prefix + "op");
    if (OperationNames().count(f.op) == 0) Fail(*op, prefix + "op", "unknown operation \"" + f.op + "\"");
    // Counts the selectors given. Each of them overwrites `when`, so without the check after the
    // three blocks the last one read would win unnoticed.
    int modes = 0;
    if (const toml::node* n = t.get("at")) {
        f.when = FaultSpec::When::At;
        // Occurrences count from 1, so 0 is refused. The lower bound also makes the cast to
        // unsigned lossless.
        f.n = static_cast<uint64_t>(GetInt(*n, prefix + "at", 1, INT64_MAX));
        modes++;
    }
    if (const toml::node* n = t.get("from")) {
        f.when = FaultSpec::When::From;
        f.n = static_cast<uint64_t>(GetInt(*n, prefix + "from", 1, INT64_MAX));
        modes++;
    }
    if (const toml::node* n = t.get("always")) {
        // `always = false` is an error, not the same as leaving the key out, since it would select
        // nothing.
        if (!GetBool(*n, prefix + "always")) Fail(*n, prefix + "always", "only 'always = true' makes sense");
        f.when = FaultSpec::When::Always;
        modes++;
    }
    if (modes > 1) Fail(t, prefix + "at", "give only one of at, from and always");
    if (const toml::node* n = t.get("address")) {
        f.hasAddress = true;
        f.address = static_cast<uint32_t>(GetInt(*n, prefix + "address", 0, 0xFFFF));
    }
    if (const toml::node* n = t.get("value")) {
        f.hasValue = true;
        // The range joins the signed and unsigned 32-bit ranges, so a word with all bits set may
        // be written as -1 or as 0xFFFFFFFF.
        f.value = GetInt(*n, prefix + "value", INT32_MIN, UINT32_MAX);
    }
    if (const toml::node* n = t.get("error")) f.error = static_cast<uint32_t>(GetInt(*n, prefix + "error", 0, UINT32_MAX));
    // The default text is set first and needs f.op, which was read above; a `text` key then
    // replaces it, even with an empty string.
    f.text = "Injected failure of " + f.op;
    if (const toml::node* n = t.get("text")) f.text = GetString(*n, prefix + "text");
    return f;
}

// Reads one input signal. The input number is returned through `channel`, which ReadModule uses as
// the index into the module's inputs. Keys that do not matter for the chosen kind are accepted and
// stored all the same.
InputSpec ReadInput(const toml::table& t, const std::string& prefix, int& channel) {
    CheckKeys(t, prefix, {"channel", "kind", "amplitude", "frequency", "phase", "offset", "high", "low",
                          "period_samples", "duty", "code", "start", "step", "seed", "dac_channel", "gain"});
    InputSpec in;
    const toml::node* ch = t.get("channel");
    if (ch == nullptr) Fail(t, prefix + "channel", "missing (input number 0..31)");
    channel = static_cast<int>(GetInt(*ch, prefix + "channel", 0, 31));
    const toml::node* kind = t.get("kind");
    if (kind == nullptr) Fail(t, prefix + "kind", "missing");
    std::string k = GetString(*kind, prefix + "kind");
    // "ramp" is another spelling of "counter"; both give the same kind.
    if (k == "sine") in.kind = InputSpec::Kind::Sine;
    else if (k == "square") in.kind = InputSpec::Kind::Square;
    else if (k == "dc") in.kind = InputSpec::Kind::Dc;
    else if (k == "counter" || k == "ramp") in.kind = InputSpec::Kind::Counter;
    else if (k == "noise") in.kind = InputSpec::Kind::Noise;
    else if (k == "loopback") in.kind = InputSpec::Kind::Loopback;
    else Fail(*kind, prefix + "kind", "unknown kind \"" + k + "\" (sine, square, dc, counter, noise, loopback)");
    // Noise has its own default amplitude. It must be set after the kind is known and before the
    // loop, so that an `amplitude` key still overrides it; set later, it would undo the user's
    // value.
    if (in.kind == InputSpec::Kind::Noise) in.amplitude = 1000.0;
    // `channel` and `kind` match no branch because they were read above. A new key has to be added
    // both to the CheckKeys list and to this chain: listed only there, it would be accepted and
    // have no effect.
    for (auto&& [key, v] : t) {
        std::string name(key.str());
        std::string full = prefix + name;
        if (name == "amplitude") in.amplitude = GetNumber(v, full, -kCodeLimit, kCodeLimit);
        else if (name == "frequency") in.frequency = GetNumber(v, full, 0.0, kMaxSignalHz);
        else if (name == "phase") in.phase = GetNumber(v, full, -360.0, 360.0);
        else if (name == "offset") in.offset = GetNumber(v, full, -kCodeLimit, kCodeLimit);
        else if (name == "high") in.high = static_cast<int>(GetInt(v, full, -32768, 32767));
        else if (name == "low") in.low = static_cast<int>(GetInt(v, full, -32768, 32767));
        else if (name == "period_samples") in.periodSamples = static_cast<uint32_t>(GetInt(v, full, 1, UINT32_MAX));
        else if (name == "duty") in.duty = GetNumber(v, full, 0.0, 1.0);
        else if (name == "code") in.code = static_cast<int>(GetInt(v, full, -32768, 32767));
        else if (name == "start") in.start = static_cast<int>(GetInt(v, full, -32768, 65535));
        else if (name == "step") in.step = static_cast<int>(GetInt(v, full, -65535, 65535));
        else if (name == "seed") in.seed = static_cast<uint64_t>(GetInt(v, full, 0, INT64_MAX));
        else if (name == "dac_channel") in.dacChannel = static_cast<int>(GetInt(v, full, 0, 1));
        else if (name == "gain") in.gain = GetNumber(v, full, -kMaxGain, kMaxGain);
    }
    return in;
}

// Reads the stream faults of one module into `s`. Fields whose keys are absent are left as they
// were, so the defaults of StreamFaults stand.
void ReadStream(const toml::table& t, const std::string& prefix, StreamFaults& s) {
    CheckKeys(t, prefix, {"read_error_from", "read_error", "read_short", "read_short_bytes", "read_stall_from",
                          "write_error_from", "write_error", "write_stall_from", "read_submit_error_from",
                          "write_submit_error_from", "submit_error", "unplug_after_ms", "dac_underruns",
                          "read_error_at", "write_error_at", "read_submit_error_at", "write_submit_error_at",
                          "cancel_error_from", "cancel_error"});
    for (auto&& [key, v] : t) {
        std::string name(key.str());
        std::string full = prefix + name;
        // For positions in a sequence of transfers, which start at 1. The lambdas use the key of
        // the current loop pass, and the value is checked only in the branch that calls them.
        auto count = [&] { return static_cast<uint64_t>(GetInt(v, full, 1, INT64_MAX)); };
        // An error code of 0 is refused, as it is ERROR_SUCCESS in Win32 and would not tell of a
        // failure.
        auto error = [&] { return static_cast<uint32_t>(GetInt(v, full, 1, UINT32_MAX)); };
        // As in ReadInput, each name here must also be in the CheckKeys list above. The last two
        // keys allow 0, unlike the counts.
        if (name == "read_error_from") s.readErrorFrom = count();
        else if (name == "read_error") s.readError = error();
        else if (name == "read_short") s.readShort = count();
        else if (name == "read_short_bytes") s.readShortBytes = static_cast<uint32_t>(GetInt(v, full, 0, UINT32_MAX));
        else if (name == "read_stall_from") s.readStallFrom = count();
        else if (name == "write_error_from") s.writeErrorFrom = count();
        else if (name == "write_error") s.writeError = error();
        else if (name == "write_stall_from") s.writeStallFrom = count();
        else if (name == "read_submit_error_from") s.readSubmitErrorFrom = count();
        else if (name == "write_submit_error_from") s.writeSubmitErrorFrom = count();
        else if (name == "submit_error") s.submitError = error();
        else if (name == "read_error_at") s.readErrorAt = count();
        else if (name == "write_error_at") s.writeErrorAt = count();
        else if (name == "read_submit_error_at") s.readSubmitErrorAt = count();
        else if (name == "write_submit_error_at") s.writeSubmitErrorAt = count();
        else if (name == "cancel_error_from") s.cancelErrorFrom = count();
        else if (name == "cancel_error") s.cancelError = error();
        else if (name == "unplug_after_ms") s.unplugAfterMs = GetInt(v, full, 0, INT64_MAX);
        else if (name == "dac_underruns") s.dacUnderruns = static_cast<uint64_t>(GetInt(v, full, 0, INT64_MAX));
    }
}

// Builds one module by starting from DefaultModule and overwriting what the table gives. `path` is
// the configuration file's path, for resolving file names, and the two FIFO sizes are the
// file-wide values that the module's own keys may replace.
ModuleSpec ReadModule(const toml::table& t, const std::string& prefix, const std::string& path,
                      uint32_t adcFifo, uint32_t dacFifo) {
    CheckKeys(t, prefix, {"slot", "model", "name", "serial", "revision", "clock_khz", "firmware", "firmware_text", "dac",
                          "dac_offset", "dac_scale", "adc_offset", "adc_scale", "descriptor", "user_flash",
                          "ttl_in", "input", "capture_dac", "ttl_log", "reset_state", "adc_fifo_samples",
                          "dac_fifo_frames", "fault", "stream", "prepared"});
    int slot = 0;
    // The slot is read ahead of the other keys because DefaultModule needs it. Without the key the
    // module takes slot 0.
    if (const toml::node* n = t.get("slot")) slot = static_cast<int>(GetInt(*n, prefix + "slot", 0, LastSlot));
    ModuleSpec m = DefaultModule(slot);
    m.adcFifoSamples = adcFifo;
    m.dacFifoFrames = dacFifo;
    // These flags record what the user set, so that a derived default never replaces an explicit
    // value. They are needed because toml++ iterates a table in its own sorted order, not in the
    // order of the file.
    bool textGiven = false;
    bool revisionGiven = false;
    bool serialGiven = false;
    for (auto&& [key, v] : t) {
        std::string name(key.str());
        std::string full = prefix + name;
        if (name == "model") {
            m.model = GetString(v, full);
            // The model only has to be one of these two names here; the defaults that depend on it
            // are applied after the loop, when all keys have been seen.
            if (m.model != "M610" && m.model != "M840") Fail(v, full, "unsupported model \"" + m.model + "\" (M610, M840)");
        } else if (name == "name") {
            m.name = GetString(v, full);
            if (m.name.size() > 15) Fail(v, full, "longer than 15 characters");
        } else if (name == "serial") {
            m.serial = GetString(v, full);
            serialGiven = true;
            if (m.serial.size() > 15) Fail(v, full, "longer than 15 characters");
        } else if (name == "revision") {
            std::string r = GetString(v, full);
            if (r.size() != 1) Fail(v, full, "expected one character");
            m.revision = r[0];
            revisionGiven = true;
        } else if (name == "clock_khz") {
            m.clockKHz = GetNumber(v, full, kMinClockKHz, kMaxClockKHz);
        } else if (name == "firmware") {
            std::string fw = GetString(v, full);
            // The firmware text follows the version number unless `firmware_text` is given. The
            // flag covers one order of the two keys and plain overwriting covers the other, so the
            // explicit text wins either way.
            if (!ParseFirmware(fw, m.firmwareMajor, m.firmwareMinor)) Fail(v, full, "expected \"major.minor\", e.g. \"3.10\"");
            if (!textGiven) m.firmwareText = fw;
        } else if (name == "firmware_text") {
            m.firmwareText = GetString(v, full);
            if (m.firmwareText.size() > 585) Fail(v, full, "too long");
            textGiven = true;
        } else if (name == "prepared") {
            m.prepared = GetBool(v, full);
        } else if (name == "dac") {
            m.dac = GetBool(v, full);
        } else if (name == "dac_offset") {
            GetCalibration(v, full, m.dacOffset);
        } else if (name == "dac_scale") {
            GetCalibration(v, full, m.dacScale);
        } else if (name == "adc_offset") {
            GetCalibration(v, full, m.adcOffset);
        } else if (name == "adc_scale") {
            GetCalibration(v, full, m.adcScale);
        } else if (name == "descriptor") {
            std::vector<uint8_t> d = GetBytes(v, full, ModuleMemory::DescriptorAreaSize);
            // Giving a descriptor discards the default pattern completely: the area is cleared to
            // its full size and the given bytes are laid over its start, so three bytes given are
            // followed by zeros.
            m.descriptor.assign(ModuleMemory::DescriptorAreaSize, 0);
            std::copy(d.begin(), d.end(), m.descriptor.begin());
        } else if (name == "user_flash") {
            std::vector<uint8_t> d = GetBytes(v, full, UserFlashSize);
            // Bytes that are not given read as 0xFF, the state of erased flash, and the area
            // always has its full size.
            m.userFlash.assign(UserFlashSize, 0xFF);
            std::copy(d.begin(), d.end(), m.userFlash.begin());
        } else if (name == "ttl_in") {
            // `mode` and `value` are independent and both optional; a value given with the
            // loopback mode is still stored.
            const toml::table& tt = GetTable(v, full);
            CheckKeys(tt, full + ".", {"mode", "value"});
            if (const toml::node* mode = tt.get("mode")) {
                std::string s = GetString(*mode, full + ".mode");
                if (s == "loopback") m.ttlLoopback = true;
                else if (s == "constant") m.ttlLoopback = false;
                else Fail(*mode, full + ".mode", "expected \"constant\" or \"loopback\"");
            }
            if (const toml::node* val = tt.get("value")) m.ttlValue = static_cast<uint16_t>(GetInt(*val, full + ".value", 0, 0xFFFF));
        } else if (name == "input") {
            auto tables = GetTables(v, full);
            for (size_t i = 0; i < tables.size(); i++) {
                int channel = 0;
                // The prefix carries the index of the entry in the file, not the input number, as
                // in "module[0].input[1].frequency".
                InputSpec in = ReadInput(*tables[i], full + "[" + std::to_string(i) + "].", channel);
                // If two entries name the same channel, the later one replaces the earlier one
                // entirely; their keys are not merged.
                m.inputs[static_cast<size_t>(channel)] = in;
            }
        } else if (name == "capture_dac") {
            // Resolved here, while the configuration file's path is at hand; the file itself is
            // not opened until OpenCapture.
            m.captureDac = ResolvePath(path, GetString(v, full));
        } else if (name == "ttl_log") {
            m.ttlLog = ResolvePath(path, GetString(v, full));
        } else if (name == "reset_state") {
            m.resetState = GetBool(v, full);
        } else if (name == "adc_fifo_samples") {
            // Overrides the file-wide size stored before the loop. The upper limit is 16777216
            // samples.
            m.adcFifoSamples = static_cast<uint32_t>(GetInt(v, full, 1, 1 << 24));
        } else if (name == "dac_fifo_frames") {
            m.dacFifoFrames = static_cast<uint32_t>(GetInt(v, full, 1, 1 << 24));
        } else if (name == "fault") {
            auto tables = GetTables(v, full);
            for (size_t i = 0; i < tables.size(); i++) {
                // Entries are appended in file order. These faults belong to this module, while
                // those at the top level go to the Config.
                m.faults.push_back(ReadFault(*tables[i], full + "[" + std::to_string(i) + "]."));
            }
        } else if (name == "stream") {
            ReadStream(GetTable(v, full), full + ".", m.stream);
        }
    }
    // An M840 is usable from revision F on; that is its default. Its default serial number
    // differs from the M610's, so that the two never share persisted state.
    if (m.model == "M840" && !revisionGiven) m.revision = 'F';
    // This must stay after the loop, since only then are the model and both flags settled. An M840
    // with an explicit serial keeps it, even if it equals another module's.
    if (m.model == "M840" && !serialGiven) m.serial = "840A0001";
    return m;
}

}  // namespace

// Used for the firmware and the library version. The two parts are separate integers, not a
// decimal fraction, so "3.1" gives minor 1 and "3.10" gives minor 10. The outputs are written only
// on success.
bool ParseFirmware(const std::string& text, int& major, int& minor) {
    unsigned a = 0, b = 0;
    char tail = 0;
    // The trailing %c catches anything after the number: "3.10" converts two items, "3.10b" three
    // and "3" one, and only exactly two is accepted.
    if (std::sscanf(text.c_str(), "%u.%u%c", &a, &b, &tail) != 2 || a > 255 || b > 255) return false;
    major = static_cast<int>(a);
    minor = static_cast<int>(b);
    return true;
}

// The base for every module, both for ReadModule and for a run on DefaultConfig. The scales are
// set to 1.0 so that an uncalibrated module leaves values unscaled.
ModuleSpec DefaultModule(int slot) {
    ModuleSpec m;
    m.slot = slot;
    m.dacScale.fill(1.0);
    m.adcScale.fill(1.0);
    // A recognisable descriptor: a text head, then each byte holding its own offset.
    m.descriptor.resize(ModuleMemory::DescriptorAreaSize);
    // The cast keeps the low eight bits, so the pattern would start again at 0 from offset 256.
    for (size_t i = 0; i < m.descriptor.size(); i++) m.descriptor[i] = static_cast<uint8_t>(i);
    const char head[] = "M24-610 SIMDESC";
    // sizeof counts the terminating NUL: 15 characters and the NUL fill bytes 0 to 15, and the
    // offset pattern goes on from byte 16 with the value 16. The area must hold at least these 16
    // bytes.
    std::memcpy(m.descriptor.data(), head, sizeof head);
    m.userFlash.assign(UserFlashSize, 0xFF);
    return m;
}

// Gives a single default module in slot 0. LoadConfig does not build on this, so a file without a
// `module` key adds no module.
std::unique_ptr<Config> DefaultConfig() {
    auto c = std::make_unique<Config>();
    c->modules.push_back(DefaultModule(0));
    return c;
}

// Returns the configuration, or null with one line in `error`. Reading stops at the first problem,
// and the partly filled Config is released with its unique_ptr, so a caller never sees half a
// configuration. On success `error` is left untouched.
std::unique_ptr<Config> LoadConfig(const std::string& path, const std::string& text, std::string& error) {
    auto c = std::make_unique<Config>();
    c->source = path;
    try {
        toml::table root = toml::parse(text, path);
        CheckKeys(root, "", {"library_version", "trace_io", "engine_tick_us", "engine_stall_us", "adc_fifo_samples", "dac_fifo_frames", "report",
                             "timeline", "writer_queue_kib", "module", "fault"});
        // File-wide FIFO defaults. They have to be read before the modules below, because
        // ReadModule copies them into each one.
        uint32_t adcFifo = 65536, dacFifo = 32768;
        if (const toml::node* n = root.get("library_version")) {
            int major = 0, minor = 0;
            if (!ParseFirmware(GetString(*n, "library_version"), major, minor)) {
                Fail(*n, "library_version", "expected \"major.minor\", e.g. \"3.3\"");
            }
            // Major goes in the high 16 bits and minor in the low 16: "3.3" becomes 0x00030003 and
            // "3.10" becomes 0x0003000A. ParseFirmware limits both to 255, so they cannot overlap.
            c->libraryVersion = (static_cast<DWORD>(major) << 16) | static_cast<DWORD>(minor);
        }
        if (const toml::node* n = root.get("trace_io")) c->traceIo = GetBool(*n, "trace_io");
        if (const toml::node* n = root.get("engine_tick_us")) c->engineTickUs = static_cast<uint32_t>(GetInt(*n, "engine_tick_us", 100, 5000));
        if (const toml::node* n = root.get("engine_stall_us")) c->engineStallUs = static_cast<uint32_t>(GetInt(*n, "engine_stall_us", 0, 1000000));
        if (const toml::node* n = root.get("adc_fifo_samples")) adcFifo = static_cast<uint32_t>(GetInt(*n, "adc_fifo_samples", 1, 1 << 24));
        if (const toml::node* n = root.get("dac_fifo_frames")) dacFifo = static_cast<uint32_t>(GetInt(*n, "dac_fifo_frames", 1, 1 << 24));
        if (const toml::node* n = root.get("report")) c->report = ResolvePath(path, GetString(*n, "report"));
        if (const toml::node* n = root.get("timeline")) c->timeline = ResolvePath(path, GetString(*n, "timeline"));
        // In KiB, up to 1 GiB; OpenCapture multiplies it by 1024 to get bytes.
        if (const toml::node* n = root.get("writer_queue_kib")) c->writerQueueKib = static_cast<uint32_t>(GetInt(*n, "writer_queue_kib", 1, 1 << 20));
        if (const toml::node* n = root.get("fault")) {
            auto tables = GetTables(*n, "fault");
            for (size_t i = 0; i < tables.size(); i++) {
                c->faults.push_back(ReadFault(*tables[i], "fault[" + std::to_string(i) + "]."));
            }
        }
        if (const toml::node* n = root.get("module")) {
            std::vector<const toml::table*> tables;
            if (n->is_array() && n->as_array()->empty()) {
                // module = [] : no module answers
            } else {
                tables = GetTables(*n, "module");
            }
            for (size_t i = 0; i < tables.size(); i++) {
                std::string prefix = "module[" + std::to_string(i) + "].";
                ModuleSpec m = ReadModule(*tables[i], prefix, path, adcFifo, dacFifo);
                // Compares with the modules accepted so far, which keeps slots unique in the
                // Config. Two modules that both leave out `slot` collide as well, since each takes
                // slot 0.
                for (const ModuleSpec& other : c->modules) {
                    if (other.slot == m.slot) {
                        const toml::node* s = tables[i]->get("slot");
                        // The second module may have no `slot` key, having taken the default; the
                        // error then points at its table instead.
                        Fail(s ? *s : *tables[i], prefix + "slot", "slot " + std::to_string(m.slot) + " is used twice");
                    }
                }
                c->modules.push_back(std::move(m));
            }
        }
    } catch (const toml::parse_error& e) {
        // A syntax error from toml++. With exceptions enabled its type derives from
        // std::exception, so this clause must come before the general one or the line number would
        // be lost.
        error = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return nullptr;
    } catch (const ConfigError& e) {
        // Gives, for example, "sim.toml:12: module[1].slot: slot 0 is used twice".
        error = path + ":" + std::to_string(e.line) + ": " + e.key + ": " + e.what;
        return nullptr;
    } catch (const std::exception& e) {
        // Other failures, such as running out of memory, have no place in the file to point at, so
        // only the path and the reason are given.
        error = path + ": " + e.what();
        return nullptr;
    }
    return c;
}

}  // namespace m24sim
