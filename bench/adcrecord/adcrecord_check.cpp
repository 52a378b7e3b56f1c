// Checks recordings of adc_record made with inputs 0 and 1 on the simulated counter
// pattern (input 0 from START0, input 1 from START1, step 1): every sample from the
// converter's start present once and in order, nothing else, in whole frames (two samples).
// With a final-state report of the module, the last file must also hold exactly the samples
// the module acquired (less a last one without its partner), and the module must have lost
// none.
//
//   adcrecord_check [--starts START0 START1] [--report REPORT] FILE...
//
// Prints one line per file and exits with 1 when any check fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

static std::vector<uint8_t> ReadAll(const char* path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

static std::map<std::string, std::string> ReadReport(const char* path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

int main(int argc, char** argv) {
    long start[2] = {0, 20000};
    const char* report = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--starts") == 0 && i + 2 < argc) {
            start[0] = strtol(argv[++i], nullptr, 0);
            start[1] = strtol(argv[++i], nullptr, 0);
        } else if (strcmp(argv[i], "--report") == 0 && i + 1 < argc) {
            report = argv[++i];
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        fprintf(stderr, "usage: %s [--starts START0 START1] [--report REPORT] FILE...\n", argv[0]);
        return 2;
    }

    bool allGood = true;
    size_t lastSamples = 0;
    for (const char* file : files) {
        bool opened = false;
        std::vector<uint8_t> data = ReadAll(file, opened);
        size_t samples = data.size() / 2;
        lastSamples = samples;
        size_t bad = samples;
        for (size_t i = 0; i < samples && bad == samples; i++) {
            uint16_t value = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
            uint16_t expected = static_cast<uint16_t>(start[i % 2] + static_cast<long>(i / 2));
            if (value != expected) bad = i;
        }
        bool good = opened && data.size() % 4 == 0 && bad == samples;
        allGood = allGood && good;
        printf("%s: %zu samples (%.3f s at 100 kHz): %s", file, samples, samples / 100000.0,
               good ? "in order, nothing missing or repeated" : "WRONG");
        if (!opened) printf(" (cannot read)");
        if (bad < samples) printf(" (first wrong sample: %zu)", bad);
        printf("\n");
    }

    if (report != nullptr) {
        std::map<std::string, std::string> values = ReadReport(report);
        if (values.count("adc_samples") == 0 || values.count("adc_overruns") == 0) {
            printf("%s: no adc_samples/adc_overruns\n", report);
            allGood = false;
        } else {
            size_t acquired = strtoull(values["adc_samples"].c_str(), nullptr, 10);
            bool good = acquired / 2 * 2 == lastSamples && values["adc_overruns"] == "0";
            allGood = allGood && good;
            printf("module: last recording acquired %zu samples, overruns %s: %s\n", acquired,
                   values["adc_overruns"].c_str(), good ? "all in the last file" : "MISMATCH");
        }
    }
    return allGood ? 0 : 1;
}
