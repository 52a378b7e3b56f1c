// The account of one adc_record recording, settled at its stop: what the module says it
// acquired and dropped, against what the program read from it and what reached the file.
// Pure arithmetic on signed 64-bit counts, with the module's 32-bit counters brought to 64
// bits; nothing here touches the module, a file or the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The figures of one recording.
struct RecordingLedger {
    uint32_t ModuleAcquired;   // the module's AdcSamples at the stop (counts from the converter's start, wraps at 2^32)
    uint32_t ModuleOverruns;   // its AdcOverruns at the stop (wraps at 2^32)
    uint32_t OverrunsAtStart;  // its AdcOverruns just after the converter's start (0 when unknown)
    int64_t Written;           // samples in the file
    int64_t Discarded;         // samples read from the module that are not in the file
};

enum RecordingVerdict {
    RecordingComplete,    // every acquired sample is in the file
    RecordingOverrun,     // what the file lacks is exactly what the module dropped
    RecordingIncomplete,  // the file lacks more: a tail never read, or samples read and discarded
    RecordingDisagrees,   // the module says it acquired fewer samples than it dropped and delivered
};

struct RecordingAccount {
    RecordingVerdict Verdict;
    int64_t Acquired;  // the module's count, in 64 bits
    int64_t Dropped;   // dropped during this recording
    int64_t Received;  // read from the module: written and discarded
    int64_t Lost;      // acquired less written: what the file lacks
    int64_t Tail;      // acquired less dropped and received: never read from the module
};

// The difference a - b of two 32-bit counter readings as the nearest signed value: a counter
// read twice less than 2^31 counts apart gives the true difference across a wrap.
inline int64_t CounterDistance(uint32_t a, uint32_t b) {
    const uint32_t d = a - b;
    return d < 0x80000000u ? static_cast<int64_t>(d) : static_cast<int64_t>(d) - (int64_t{1} << 32);
}

// Settles the account. The module's acquired count is taken as the value nearest to what it
// must at least be (dropped plus received): a recording longer than the counter's range still
// comes out right, as long as what is missing stays below 2^31 samples (6 hours at 100 kHz).
// A count below that least value cannot be: the figures disagree, and no loss is derived
// from them.
inline RecordingAccount SettleRecording(const RecordingLedger& ledger) {
    RecordingAccount a;
    a.Dropped = static_cast<int64_t>(static_cast<uint32_t>(ledger.ModuleOverruns - ledger.OverrunsAtStart));
    a.Received = ledger.Written + ledger.Discarded;
    const int64_t least = a.Dropped + a.Received;
    a.Acquired = least + CounterDistance(ledger.ModuleAcquired, static_cast<uint32_t>(least));
    a.Tail = a.Acquired - least;
    a.Lost = a.Acquired - ledger.Written;
    if (a.Tail < 0 || ledger.Written < 0 || ledger.Discarded < 0) {
        // Told as the module gave it: no 64-bit value makes sense of it.
        a.Verdict = RecordingDisagrees;
        a.Acquired = ledger.ModuleAcquired;
    } else if (a.Lost == 0) {
        a.Verdict = RecordingComplete;
    } else if (a.Lost == a.Dropped) {
        a.Verdict = RecordingOverrun;
    } else {
        a.Verdict = RecordingIncomplete;
    }
    return a;
}

// The line that tells the user about the account, without the "ADC: " prefix; false when
// there is nothing to tell (every sample is in the file).
inline bool FormatRecordingAccount(const RecordingAccount& a, char* text, size_t size) {
    switch (a.Verdict) {
    case RecordingComplete:
        return false;
    case RecordingOverrun:
        snprintf(text, size, "FIFO overrun, samples lost: %lld", static_cast<long long>(a.Lost));
        return true;
    case RecordingIncomplete:
        snprintf(text, size, "Recording incomplete, samples lost: %lld", static_cast<long long>(a.Lost));
        return true;
    case RecordingDisagrees:
        snprintf(text, size, "Sample counts disagree: module acquired %lld, dropped %lld; program read %lld",
                 static_cast<long long>(a.Acquired), static_cast<long long>(a.Dropped),
                 static_cast<long long>(a.Received));
        return true;
    }
    return false;
}
