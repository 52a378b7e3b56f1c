// The arithmetic of ttl_speed's measuring loop: elapsed time on the wrapping 32-bit tick
// count, when a report is due, and the average rate. Kept apart from the loop so that a
// wrap of the tick count and a full cycle count can be checked without waiting for them.
#pragma once

#include <winapi.h>

// The cycle count is 32-bit; the measurement ends when every bit is set.
const DWORD TtlMaxCycles = 0xFFFFFFFFu;

struct TtlMeasure {
    DWORD t0;          // tick count at the start
    DWORD cycles;      // cycles done
    DWORD lastReport;  // elapsed time of the last report, ms since t0
};

inline TtlMeasure TtlStart(DWORD now) { return TtlMeasure{now, 0, 0}; }

inline bool TtlCountFull(const TtlMeasure& m) { return m.cycles == TtlMaxCycles; }

// Milliseconds since the start, right across a wrap of the tick count.
inline DWORD TtlElapsed(const TtlMeasure& m, DWORD now) { return now - m.t0; }

// Average cycles per second since the start, rounded to the nearest whole number; a rate
// beyond 32 bits (possible only when the elapsed time itself has wrapped) is held at the top.
inline DWORD TtlRate(DWORD cycles, DWORD elapsed) {
    double rate = (double)cycles * 1000.0 / (double)elapsed + 0.5;
    return rate < 4294967296.0 ? (DWORD)rate : TtlMaxCycles;
}

// Counts one finished cycle at tick count `now`. Returns true when a report is due (a full
// second since the last one), with the rate in *rate and the report time moved on.
inline bool TtlCountCycle(TtlMeasure& m, DWORD now, DWORD* rate) {
    m.cycles++;
    DWORD elapsed = TtlElapsed(m, now);
    if (elapsed - m.lastReport < 1000) return false;
    *rate = TtlRate(m.cycles, elapsed);
    m.lastReport = elapsed;
    return true;
}
