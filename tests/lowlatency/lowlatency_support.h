// What the repeater and edge_detect checks share with the latency and soak tools: the known
// input signals of the simulated module, the DAC capture and TTL log readers, and the
// block-by-block replay of the edge detector.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace lowlat {

// ---- Known inputs (as the simulated module generates them, sample n since START_ADC) ----

struct Signal {
    enum Kind { Counter, Square, Sine } kind = Counter;
    int start = 0, step = 1;              // counter: start + step * (n mod 65536), low 16 bits
    int high = 1000, low = -1000;         // square
    uint32_t periodSamples = 100;         // square: high while (n mod period) < duty * period
    double duty = 0.5;
    double amplitude = 0, frequency = 0;  // sine at 100 kHz: amplitude * sin(2 pi frac(f n / rate))
    double offset = 0;

    int16_t At(uint64_t n) const {
        switch (kind) {
            case Counter: {
                int64_t v = int64_t(start) + int64_t(step) * int64_t(n % 65536);
                return int16_t(uint16_t(uint64_t(v) & 0xFFFF));
            }
            case Square:
                return int16_t(double(n % periodSamples) < duty * periodSamples ? high : low);
            case Sine: {
                double cycles = frequency * (double(n) / 100000.0);
                cycles -= std::floor(cycles);
                double v = offset + amplitude * std::sin(2.0 * M_PI * cycles);
                if (v > 32767.0) return 32767;
                if (v < -32768.0) return -32768;
                return int16_t(std::lround(v));
            }
        }
        return 0;
    }

    // The [[module.input]] table of the simulator configuration for ADC input 0.
    std::string Toml() const {
        char buf[256];
        switch (kind) {
            case Counter:
                snprintf(buf, sizeof buf, "[[module.input]]\nchannel = 0\nkind = \"counter\"\nstart = %d\nstep = %d\n",
                         start, step);
                break;
            case Square:
                snprintf(buf, sizeof buf,
                         "[[module.input]]\nchannel = 0\nkind = \"square\"\nhigh = %d\nlow = %d\n"
                         "period_samples = %u\nduty = %.17g\n",
                         high, low, periodSamples, duty);
                break;
            case Sine:
                snprintf(buf, sizeof buf,
                         "[[module.input]]\nchannel = 0\nkind = \"sine\"\namplitude = %.17g\nfrequency = %.17g\n"
                         "offset = %.17g\nphase = 0.0\n",
                         amplitude, frequency, offset);
                break;
        }
        return buf;
    }
};

inline Signal CounterSignal(int start, int step) {
    Signal s;
    s.kind = Signal::Counter;
    s.start = start;
    s.step = step;
    return s;
}

inline Signal SquareSignal(int high, int low, uint32_t periodSamples, double duty) {
    Signal s;
    s.kind = Signal::Square;
    s.high = high;
    s.low = low;
    s.periodSamples = periodSamples;
    s.duty = duty;
    return s;
}

inline Signal SineSignal(double amplitude, double frequency, double offset = 0.0) {
    Signal s;
    s.kind = Signal::Sine;
    s.amplitude = amplitude;
    s.frequency = frequency;
    s.offset = offset;
    return s;
}

// ---- Files written by the simulated module ------------------------------------------------

struct Frame {
    int16_t ch0, ch1;
};

// The frames of a two-channel 16-bit WAV capture (e2e::ReadDacCapture). The data chunk runs
// to the end of the file (its size field may lag behind while the module is still writing).
inline std::vector<Frame> ReadCapture(const std::string& path, std::string* error = nullptr) {
    const e2e::DacCapture capture = e2e::ReadDacCapture(path, true);
    std::vector<Frame> frames(capture.Frames());
    for (size_t i = 0; i < frames.size(); i++) frames[i] = {capture.samples[2 * i], capture.samples[2 * i + 1]};
    if (!capture.ok && error != nullptr) *error = "not a WAV file with a data chunk: " + path;
    return frames;
}

// One line of the TTL log: the ADC sample count at the change, the output word, enabled.
struct TtlChange {
    uint64_t index;
    unsigned value;
    bool enabled;
};

inline std::vector<TtlChange> ReadTtlLog(const std::string& path) {
    std::vector<TtlChange> log;
    std::istringstream in(e2e::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        unsigned long long index = 0;
        unsigned value = 0;
        int enabled = 0;
        if (sscanf(line.c_str(), "%llu %x %d", &index, &value, &enabled) == 3)
            log.push_back({index, value, enabled != 0});
    }
    return log;
}

// ---- The edge detector, replayed ------------------------------------------------------------

constexpr unsigned EdgeBlock = 128;

// A change of TTL line 0 decided by block `block`: the new state, and the sample that
// settled it (the last sample at which the running state took the block's final value).
struct Edge {
    uint64_t block;
    unsigned value;
    uint64_t crossing;
    bool operator==(const Edge& o) const { return block == o.block && value == o.value; }
};

// Applies the hysteresis to blocks 0 .. blocks-1 of `input`, starting low.
inline std::vector<Edge> ReplayEdges(const Signal& input, uint64_t blocks) {
    std::vector<Edge> edges;
    unsigned s = 0;
    for (uint64_t b = 0; b < blocks; b++) {
        unsigned v = s;
        uint64_t settled = 0;
        for (unsigned i = 0; i < EdgeBlock; i++) {
            uint64_t n = b * EdgeBlock + i;
            int16_t x = input.At(n);
            unsigned before = v;
            if (x > 80)
                v = 1;
            else if (x < -80)
                v = 0;
            if (v != before) settled = n;
        }
        if (v != s) edges.push_back({b, v, settled});
        s = v;
    }
    return edges;
}

// The streaming decisions of one edge_detect run, read from the simulator's call trace
// (with trace_io on): every TTL_OUT between the enabling of the outputs and the shutdown's
// ADC stop, attributed to the block whose read was re-issued just before it. Each pass of
// the loop re-issues the read of the block it has just taken (read number 33 after block 0).
struct TraceDecisions {
    std::vector<Edge> edges;
    uint64_t blocks = 0;  // blocks the loop took
    bool ok = false;      // the trace had the expected shape
    std::string problem;
};

inline TraceDecisions DecisionsFromTrace(const std::vector<std::string>& trace) {
    TraceDecisions d;
    bool streaming = false;
    uint64_t lastRead = 0;
    for (const std::string& line : trace) {
        unsigned long long n = 0;
        unsigned value = 0;
        if (sscanf(line.c_str(), "ReadFile(bytes=%*u) = pending %llu", &n) == 1) {
            lastRead = n;
        } else if (line == "ENABLE_TTL_OUT(enable=1) = 1") {
            streaming = true;
        } else if (streaming && line == "STOP_ADC() = 1") {
            streaming = false;
            break;
        } else if (streaming && sscanf(line.c_str(), "TTL_OUT(value=0x%x) = 1", &value) == 1) {
            if (lastRead <= 32) {
                d.problem = "TTL_OUT before any block was taken: " + line;
                return d;
            }
            d.edges.push_back({lastRead - 33, value, 0});
        }
    }
    d.blocks = lastRead > 32 ? lastRead - 32 : 0;
    d.ok = true;
    return d;
}

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(std::ceil(p / 100.0 * double(v.size()))) ;
    if (i > 0) i--;
    if (i >= v.size()) i = v.size() - 1;
    return v[i];
}

}  // namespace lowlat
