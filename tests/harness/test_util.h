// Small utilities the test programs and the tools beside them share: the runner's
// environment kept out, temporary folders, text and call-trace helpers, pieces of simulator
// configuration, little-endian writers, WAV files made byte by byte, the layout of the
// programs' hex dumps, the reader of the simulator's DAC capture and a process's scheduling
// state. Header only and free of the test framework, so that the simulator's tests and the
// benchmark tools can use it too; test_support.h adds the checks built on the framework.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace e2e {

// ---- The runner's environment --------------------------------------------------------------

// Whether a variable (NAME or NAME=VALUE) is one that decides how a test runs: the simulated
// library's (M24SIM_*: configuration, state folder, trace, report, timeline) or the harness's
// fault shim's (E2E_*). A test sets those it wants itself; the runner's shell has no say.
inline bool IsRunnerControlVariable(const std::string& entry) {
    return entry.rfind("M24SIM_", 0) == 0 || entry.rfind("E2E_", 0) == 0;
}

// Unsets every such variable of this process's environment. Test programs that load the
// simulated library in their own process do this once at start-up (clean_environment.cpp).
inline void ClearRunnerVariables() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; e++) {
        const std::string entry = *e;
        if (IsRunnerControlVariable(entry)) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : names) unsetenv(name.c_str());
}

// A new, empty folder in the system's temporary folder (TMPDIR, else /tmp), named after
// `prefix`; the caller removes it.
inline std::string MakeTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
    return pattern;
}

// ---- Descriptors ---------------------------------------------------------------------------

// Writes all `size` bytes to fd (a pipe or terminal may take them in pieces); false on an error.
inline bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// ---- Environment ---------------------------------------------------------------------------

// Puts the named environment variables back as they were when it is destroyed, however the
// test ends.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* v = getenv(name);
            saved_.push_back({name, v != nullptr, v != nullptr ? v : ""});
        }
    }
    ~SavedEnvironment() {
        for (const Saved& s : saved_) s.set ? setenv(s.name, s.value.c_str(), 1) : unsetenv(s.name);
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

private:
    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// ---- Text ----------------------------------------------------------------------------------

inline bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline std::string Join(const std::vector<std::string>& parts, const std::string& separator = " ") {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// `text` with the first occurrence of `from` (or every one) replaced by `to`.
inline std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A whole file as bytes ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- Call traces ---------------------------------------------------------------------------

// Index of the first line at or after `from` that starts with `prefix`; npos when none.
inline size_t FindLine(const std::vector<std::string>& trace, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < trace.size(); ++i)
        if (trace[i].compare(0, prefix.size(), prefix) == 0) return i;
    return std::string::npos;
}

// Operation names of the trace lines, in order ("OpenModule(slot=0) = 1" gives "OpenModule").
inline std::vector<std::string> CallNames(const std::vector<std::string>& trace) {
    std::vector<std::string> names;
    for (const std::string& line : trace) names.push_back(line.substr(0, line.find('(')));
    return names;
}

// ---- Simulator configuration ----------------------------------------------------------------

// A fault of the module before it ([[module.fault]]) or of the library ([[fault]]): the
// operation, then the lines that say when (at, from, always, value, address, text, ...).
inline std::string ModuleFault(const std::string& op, const std::string& when = "always = true\n") {
    return "[[module.fault]]\nop = \"" + op + "\"\n" + when;
}
inline std::string LibraryFault(const std::string& op, const std::string& when = "always = true\n") {
    return "[[fault]]\nop = \"" + op + "\"\n" + when;
}

// Inputs 0 and 1 of the module count up by `step` per scan, input 0 from 0 and input 1 from
// `start1`, with the data handle's calls in the trace; `moduleExtra` adds to the module.
inline std::string CountingInputs(int start1, int step = 1, const std::string& moduleExtra = "") {
    const std::string counter = "[[module.input]]\nkind = \"counter\"\nstep = " + std::to_string(step) + "\n";
    return "trace_io = true\n[[module]]\nslot = 0\n" + counter + "channel = 0\nstart = 0\n" + counter +
           "channel = 1\nstart = " + std::to_string(start1) + "\n" + moduleExtra;
}

// ---- Bytes ---------------------------------------------------------------------------------

// Appends v little-endian to a byte string or byte vector.
template <class Bytes>
void PutLe16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<typename Bytes::value_type>(v & 0xFF));
    b.push_back(static_cast<typename Bytes::value_type>((v >> 8) & 0xFF));
}
template <class Bytes>
void PutLe32(Bytes& b, uint32_t v) {
    PutLe16(b, v & 0xFFFF);
    PutLe16(b, v >> 16);
}

// The rows of a hex dump as the programs print them: "\n[0000] XX XX ...", 16 bytes a row.
inline std::string HexRows(const std::vector<unsigned char>& bytes) {
    std::string s;
    char item[16];
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i % 16 == 0) {
            snprintf(item, sizeof item, "\n[%04X]", static_cast<unsigned>(i));
            s += item;
        }
        snprintf(item, sizeof item, " %02X", bytes[i]);
        s += item;
    }
    return s;
}

// ---- WAV files -----------------------------------------------------------------------------

// The builders below return a std::string of bytes, or any other byte container given as
// `Bytes` (std::vector<unsigned char>, say).

// The sub-format of an extensible format chunk that means PCM.
inline const unsigned char kWavPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

template <class Bytes>
void PutId(Bytes& b, const char* id) {
    b.insert(b.end(), id, id + 4);
}

// A chunk: its id, its size field, the payload and a pad byte when the payload is odd.
// `declared` >= 0 overrides the size field.
template <class Bytes = std::string>
Bytes WavChunk(const char* id, const Bytes& payload, int64_t declared = -1) {
    Bytes b;
    PutId(b, id);
    PutLe32(b, declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    if (payload.size() % 2 != 0) b.push_back(0);
    return b;
}

// The payload of a format chunk: tag, channels, rate, bits, with the byte rate and block size
// that follow from them; tag 0xFFFE (extensible) adds the extension: its size `extSize`, the
// valid bits, a channel mask and the sub-format `guid`.
template <class Bytes = std::string>
Bytes WavFormat(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t extSize = 22,
                const unsigned char* guid = kWavPcmGuid) {
    Bytes b;
    PutLe16(b, tag);
    PutLe16(b, channels);
    PutLe32(b, rate);
    PutLe32(b, rate * channels * (bits / 8));
    PutLe16(b, channels * (bits / 8));
    PutLe16(b, bits);
    if (tag == 0xFFFE) {
        PutLe16(b, extSize);
        PutLe16(b, bits);
        PutLe32(b, channels == 2 ? 3 : 4);
        b.insert(b.end(), guid, guid + 16);
    }
    return b;
}

// "RIFF", its size field (what follows it, unless `riffSize` >= 0 says otherwise), "WAVE" and
// the chunks.
template <class Bytes = std::string>
Bytes WavRiff(const std::vector<Bytes>& chunks, int64_t riffSize = -1) {
    Bytes body;
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    PutId(b, "RIFF");
    PutLe32(b, riffSize >= 0 ? static_cast<uint32_t>(riffSize) : static_cast<uint32_t>(body.size() + 4));
    PutId(b, "WAVE");
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A whole file: a PCM format chunk (extensible if asked) and a data chunk of `data`.
inline std::string PcmWav(uint32_t channels, uint32_t rate, uint32_t bits, const std::string& data,
                          bool extensible = false) {
    return WavRiff<std::string>(
        {WavChunk("fmt ", WavFormat(extensible ? 0xFFFE : 1, channels, rate, bits)), WavChunk("data", data)});
}

// A 16-bit stereo file at 50000 frames/s of `frames` frames of silence.
inline std::string SilentWav(uint32_t frames) { return PcmWav(2, 50000, 16, std::string(frames * 4, '\0')); }

// ---- The simulator's DAC capture -----------------------------------------------------------

// A 16-bit WAV file as the simulator writes it: the format, the sizes its header declares,
// and the samples of its data chunk (channel 0, channel 1, channel 0, ...).
struct DacCapture {
    bool ok = false;  // a RIFF/WAVE file with a data chunk
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint32_t riffSize = 0, dataSize = 0;  // as declared
    size_t fileSize = 0;
    size_t dataOffset = 0;
    std::vector<int16_t> samples;  // the whole sample pairs present in the data chunk
    size_t Frames() const { return samples.size() / 2; }
};

// With `toEnd`, the data chunk runs to the end of the file whatever its size field says (the
// module updates that field now and then while it writes).
inline DacCapture ReadDacCapture(const std::string& path, bool toEnd = false) {
    DacCapture w;
    const std::string s = ReadFile(path);
    w.fileSize = s.size();
    auto le = [&s](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
        return v;
    };
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return w;
    w.riffSize = le(4, 4);
    for (size_t at = 12; at + 8 <= s.size();) {
        const std::string id = s.substr(at, 4);
        size_t size = le(at + 4, 4);
        const size_t body = at + 8;
        if (id == "fmt " && body + 16 <= s.size()) {
            w.format = static_cast<uint16_t>(le(body, 2));
            w.channels = static_cast<uint16_t>(le(body + 2, 2));
            w.rate = le(body + 4, 4);
            w.bits = static_cast<uint16_t>(le(body + 14, 2));
        } else if (id == "data") {
            w.dataSize = static_cast<uint32_t>(size);
            w.dataOffset = body;
            size = (toEnd ? s.size() - body : std::min(size, s.size() - body)) / 4 * 4;
            w.samples.resize(size / 2);
            if (size != 0) std::memcpy(w.samples.data(), s.data() + body, size);
            w.ok = true;
            break;
        }
        at = body + size + (size & 1);
    }
    return w;
}

// ---- Processes -----------------------------------------------------------------------------

// The scheduling state of a process, or of one thread of it (`tid` > 0), as the kernel shows
// it in its stat line: 'R' running, 'S' asleep, 'T' stopped, ...; '?' when it is gone.
inline char ProcessState(pid_t pid, pid_t tid = 0) {
    const std::string path =
        "/proc/" + std::to_string(pid) + (tid > 0 ? "/task/" + std::to_string(tid) : std::string()) + "/stat";
    const std::string s = ReadFile(path);
    // The command name in parentheses may hold anything, spaces and parentheses included.
    const size_t paren = s.rfind(')');
    return paren == std::string::npos || paren + 2 >= s.size() ? '?' : s[paren + 2];
}

}  // namespace e2e
