// Reads what the simulated module recorded during a long repeater or edge_detect run and
// prints the figures: for repeater the data path, lag and underruns from the DAC capture;
// for edge_detect the reaction latency of every change of TTL line 0, in ADC samples.
//
//   lowlatency_analyze repeater <capture.wav> <report.txt> <counter start> <counter step>
//   lowlatency_analyze edge <trace.txt> <ttl.log> <high> <low> <period samples> <duty>
//
// Exit status 0 when the run behaved (repeater: every sample in order, lag 640 frames, no
// underrun or overrun; edge: every decision equal to the block replay), 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lowlatency_support.h"

using namespace lowlat;

namespace {

// Splits each line at its first '=', so a value may itself contain '='. Lines without one are
// skipped, and a key that occurs twice keeps its last value.
std::map<std::string, std::string> ReadReport(const std::string& path) {
    std::map<std::string, std::string> report;
    std::istringstream in(e2e::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(e2e::ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Follows the input through the DAC capture by content: k is the next input sample expected, and
// each frame after the leading silence either delivers it, repeats the frame before, or counts as
// wrong.
int Repeater(const std::string& capture, const std::string& reportPath, int start, int step) {
    const Signal input = CounterSignal(start, step);
    std::string error;
    std::vector<Frame> dac = ReadCapture(capture, &error);
    if (!error.empty()) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto report = ReadReport(reportPath);
    // The shift is done on unsigned values and cut to 16 bits, so large samples wrap instead of
    // saturating: 20000 becomes 80000 - 65536 = 14464.
    auto times4 = [](int16_t x) { return int16_t(uint16_t(uint32_t(uint16_t(x)) << 2)); };

    uint64_t silenceBad = 0, ch1Bad = 0, k = 0, held = 0, heldInside = 0, bad = 0, firstData = 0;
    uint64_t episodes = 0, episodesInside = 0, run = 0, longest = 0;  // runs of held periods
    for (size_t j = 0; j < dac.size(); j++) {
        if (dac[j].ch1 != 0) ch1Bad++;
        // The first 640 frames must be silent on channel 0. Skipping them also guarantees that
        // dac[j - 1] exists below.
        if (j < 640) {
            if (dac[j].ch0 != 0) silenceBad++;
            continue;
        }
        // This test comes before the one for a repeat, so an input whose neighbouring samples are
        // equal still advances k.
        if (dac[j].ch0 == times4(input.At(k))) {
            if (k == 0) firstData = j;
            // Held periods are committed only when another sample follows them. With 3 held
            // periods mid-stream and 50 after the last sample, held ends at 53 and heldInside at
            // 3, which leaves the 50 to be reported separately.
            heldInside = held;
            episodesInside = episodes;
            longest = std::max(longest, run);
            run = 0;
            k++;
        } else if (dac[j].ch0 == dac[j - 1].ch0) {
            // Only the first period of a run opens a new episode; run returns to 0 at the next
            // matching sample.
            if (run++ == 0) episodes++;
            held++;
        } else {
            // k stays where it is, so after a skipped sample the following frames go on being
            // compared with the missing one. Only the first five wrong frames are printed.
            if (bad++ < 5) fprintf(stderr, "frame %zu: %d, want sample %llu x4 = %d\n", j, dac[j].ch0,
                                    (unsigned long long)k, times4(input.At(k)));
        }
    }
    const double seconds = double(dac.size()) / 100000.0;
    printf("repeater soak: %.1f s of DAC output (%zu frames), %llu samples passed through\n", seconds, dac.size(),
           (unsigned long long)k);
    printf("  first sample at frame %llu (lag %.3f ms), silence errors %llu, channel-1 errors %llu, wrong frames %llu\n",
           (unsigned long long)firstData, double(firstData) / 100.0, (unsigned long long)silenceBad,
           (unsigned long long)ch1Bad, (unsigned long long)bad);
    // Each held period delays all later samples by one frame. At 100 frames per ms, 640 frames are
    // 6.4 ms, and 64 held periods would make that 7.04 ms.
    printf("  periods without data while streaming %llu in %llu episodes (longest %llu), lag at the end %.3f ms;"
           " after the last sample %llu\n",
           (unsigned long long)heldInside, (unsigned long long)episodesInside, (unsigned long long)longest,
           double(640 + heldInside) / 100.0, (unsigned long long)(held - heldInside));
    printf("  module: adc_samples=%s adc_overruns=%s dac_frames=%s dac_underruns=%s\n", report["adc_samples"].c_str(),
           report["adc_overruns"].c_str(), report["dac_frames"].c_str(), report["dac_underruns"].c_str());
    // A report without adc_overruns yields an empty string here, which differs from "0" and fails
    // the run. Holds after the last sample do not count against it.
    bool ok = silenceBad == 0 && ch1Bad == 0 && bad == 0 && heldInside == 0 && firstData == 640 &&
              report["adc_overruns"] == "0" && k > 0;
    printf("  result: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

// Checks the traced decisions against a replay of the same input, then pairs the TTL log with the
// replayed changes by position to measure latency.
int EdgeDetect(const std::string& tracePath, const std::string& logPath, const Signal& input) {
    TraceDecisions got = DecisionsFromTrace(ReadLines(tracePath));
    if (!got.ok) {
        fprintf(stderr, "%s\n", got.problem.c_str());
        return 1;
    }
    // The replay covers just the number of blocks the trace reports, so the length of the run need
    // not be known beforehand.
    std::vector<Edge> want = ReplayEdges(input, got.blocks);
    std::vector<TtlChange> log = ReadTtlLog(logPath);
    size_t mismatches = 0;
    // A difference in length counts as one mismatch, however large; the loop then compares the
    // common part.
    if (got.edges.size() != want.size()) mismatches++;
    for (size_t i = 0; i < got.edges.size() && i < want.size(); i++)
        if (!(got.edges[i] == want[i])) mismatches++;
    // Only bit 0 may ever be set in a logged value.
    for (const TtlChange& e : log)
        if (e.value & ~1u) mismatches++;

    // log[0] enables the outputs; log[1 + i] is change i.
    std::vector<double> latency, afterBlock;
    // Written as i + 1 < log.size() because log.size() - 1 would wrap around for an empty log.
    for (size_t i = 0; i < want.size() && i + 1 < log.size(); i++) {
        const TtlChange& c = log[i + 1];
        if (c.value != want[i].value || !c.enabled) {
            mismatches++;
            continue;
        }
        // Counted from the sample after the crossing: a crossing at 1000 and a change at 1129 give
        // 128. Both sides become double first, so an early change gives a negative number instead
        // of wrapping.
        latency.push_back(double(c.index) - double(want[i].crossing + 1));
        // Blocks count from 0, so (block + 1) * EdgeBlock is the first sample past the deciding
        // block.
        afterBlock.push_back(double(c.index) - double((want[i].block + 1) * EdgeBlock));
    }
    printf("edge_detect latency: %llu blocks, %zu changes of line 0 (replay: %zu), %zu mismatches\n",
           (unsigned long long)got.blocks, got.edges.size(), want.size(), mismatches);
    if (!latency.empty()) {
        double maxL = *std::max_element(latency.begin(), latency.end());
        printf("  from the crossing sample: p50 %.0f, p99 %.0f, max %.0f samples (%.2f / %.2f / %.2f ms)\n",
               Percentile(latency, 50), Percentile(latency, 99), maxL, Percentile(latency, 50) / 100.0,
               Percentile(latency, 99) / 100.0, maxL / 100.0);
        // afterBlock is filled together with latency, so it is not empty here either.
        double maxB = *std::max_element(afterBlock.begin(), afterBlock.end());
        printf("  from the end of the block: p50 %.0f, p99 %.0f, max %.0f samples\n", Percentile(afterBlock, 50),
               Percentile(afterBlock, 99), maxB);
        // The goal is only printed; it has no influence on the result or the exit status.
        printf("  goal p99 <= 256 samples (two blocks): %s\n", Percentile(latency, 99) <= 256 ? "met" : "NOT met");
    }
    // A run in which no change could be measured fails, even without mismatches.
    bool ok = mismatches == 0 && !latency.empty();
    printf("  result: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

}  // namespace

// Each mode needs its exact argument count; anything else prints the usage and returns 2, distinct
// from the 1 of a failed run.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "repeater" && argc == 6) return Repeater(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
    if (mode == "edge" && argc == 8) {
        Signal s = SquareSignal(atoi(argv[4]), atoi(argv[5]), uint32_t(strtoul(argv[6], nullptr, 10)), atof(argv[7]));
        return EdgeDetect(argv[2], argv[3], s);
    }
    fprintf(stderr,
            "usage: lowlatency_analyze repeater <capture.wav> <report.txt> <start> <step>\n"
            "       lowlatency_analyze edge <trace.txt> <ttl.log> <high> <low> <period samples> <duty>\n");
    return 2;
}
