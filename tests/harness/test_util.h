// Small utilities the test programs and the tools beside them share: text and call-trace
// helpers, pieces of simulator configuration, little-endian writers, the layout of the
// programs' hex dumps, and the reader of the simulator's DAC capture. Header only and free of
// the test framework, so that the simulator's tests and the benchmark tools can use it too;
// test_support.h adds the checks built on the framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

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

inline DacCapture ReadDacCapture(const std::string& path) {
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
            size = std::min(size, s.size() - body) / 4 * 4;
            w.samples.resize(size / 2);
            if (size != 0) std::memcpy(w.samples.data(), s.data() + body, size);
            w.ok = true;
            break;
        }
        at = body + size + (size & 1);
    }
    return w;
}

}  // namespace e2e
