// The DAC: both outputs set once (by codes, or by volts through the module's calibration),
// and streams of frames from the caller's buffers.
//
// Volts to codes, as sine_out does: code = (volts x 6553.6 + 16 x offset) x scale, with the
// DAC calibration entry of the channel (offset, scale) from the module's description,
// rounded half away from zero and held to -32768..32767.
//
// Stream: the M610 takes its frame rate, 200000 / (RateDivider + 1) frames per second, and
// the 0 V codes from its DacParamBlock, written before START_DAC; the M840 takes the rate
// through its DAC parameters. The caller's frames are copied into RequestCount buffers
// that are written to the data handle in turn; a write completes once the module has taken
// all its frames, so a caller that is ahead waits for room. The module counts the frame
// periods it found no frame for (DacUnderruns) and the frames it put out (DacSamples).
#include <cmath>
#include <cstring>
#include <new>

#include "internal.h"

namespace {

constexpr size_t RequestCount = 4;
constexpr double RequestSeconds = 0.01;      // about 10 ms of frames per write
constexpr double CodesPerVolt = 6553.6;
constexpr double MaxVolts = 5.0;
constexpr DWORD DrainPollMs = 2;

// The calibrated code of `volts` on `channel`; false when the calibration is not a number.
bool f_VoltsToCode(const m24_module* m, int channel, double volts, int16_t* code) {
    const M24_MODULE_DESCRIPTION& d = m->description;
    double v = (volts * CodesPerVolt + 16.0 * d.DacOffsetCalibration[channel]) * d.DacScaleCalibration[channel];
    if (std::isnan(v)) return false;
    if (v < -32768.0) v = -32768.0;
    if (v > 32767.0) v = 32767.0;
    *code = static_cast<int16_t>(v < 0 ? std::trunc(v - 0.5) : std::trunc(v + 0.5));
    return true;
}

bool f_Streams(const m24i_dac& d) {
    return d.state == m24i_stream_state::streaming || d.state == m24i_stream_state::failed;
}

int f_VoltsToCodes(m24_module* m, double volts0, double volts1, int16_t codes[2]) {
    if (!std::isfinite(volts0) || !std::isfinite(volts1) || std::fabs(volts0) > MaxVolts || std::fabs(volts1) > MaxVolts)
        return M24_ERR_ARGUMENT;
    if (!f_VoltsToCode(m, 0, volts0, &codes[0]) || !f_VoltsToCode(m, 1, volts1, &codes[1]))
        return m24i_own_error(m, M24_ERR_DEVICE, "the module's DAC calibration is not a number");
    return M24_OK;
}

int f_SetCodes(m24_module* m, int16_t code0, int16_t code1) {
    if (!m->info.dac_present) return M24_ERR_NO_DAC;
    if (f_Streams(m->dac)) return m24i_own_error(m, M24_ERR_STATE, "the DAC streams: stop it first");
    if (!m->adapter->STOP_DAC()) return m24i_device_error(m, "STOP_DAC");
    if (!m->adapter->DAC_SAMPLE_PAIR(static_cast<WORD>(code0), static_cast<WORD>(code1)))
        return m24i_device_error(m, "DAC_SAMPLE");
    return M24_OK;
}

// The module's DAC counters into the ledger; false when the model gives no access to them.
// With `allTaken`, the module held every frame still to come since the last look: when it
// has put out the last of them by now, the periods it found no frame for since are those
// after the stream's end, which hold the last frame out, not underruns.
bool f_LookAtCounters(m24_module* m, bool allTaken = false) {
    m24i_dac& d = m->dac;
    StatisticsBlock s;
    if (!m24i_read_statistics(m, &s)) return false;
    d.ledger.played += static_cast<DWORD>(s.DacSamples - d.stats_played);
    if (!allTaken || d.ledger.played < d.ledger.written)
        d.ledger.underruns += static_cast<DWORD>(s.DacUnderruns - d.stats_underruns);
    d.stats_underruns = s.DacUnderruns;
    d.stats_played = s.DacSamples;
    return true;
}

// Sees whether write `r` has finished (waiting with `wait`); true once it has.
bool f_Finished(m24_module* m, m24i_request& r, bool wait) {
    if (!r.pending) return true;
    DWORD bytes = 0;
    BOOL ok = GetOverlappedResult(m->data, &r.overlapped, &bytes, wait ? TRUE : FALSE);
    DWORD e = ok ? 0 : GetLastError();
    if (!ok && e == ERROR_IO_INCOMPLETE) return false;
    r.pending = false;
    r.error = e;
    r.taken += bytes / sizeof(int16_t);
    return true;
}

// Writes what is left of write `r` (all of it after a fresh fill); false with the system's
// error when the write is refused.
bool f_Issue(m24_module* m, m24i_request& r, DWORD* error) {
    memset(&r.overlapped, 0, sizeof r.overlapped);
    r.overlapped.hEvent = r.event;
    ResetEvent(r.event);
    r.error = 0;
    DWORD bytes = static_cast<DWORD>((r.samples - r.taken) * sizeof(int16_t));
    if (!WriteFile(m->data, r.buffer.data() + r.taken, bytes, nullptr, &r.overlapped)) {
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
            *error = e;
            return false;
        }
    }
    r.pending = true;
    return true;
}

// A stop of the ADC on the same handle cancels the writes too (the cancel takes every
// transfer of the handle). The module has taken the frames of the writes in order up to the
// cancel: what is left of each cancelled write is written again, oldest first, before any
// new write, so the output goes on in order. False with the system's error when a write is
// refused.
bool f_WriteAgainAfterCancel(m24_module* m, DWORD* error) {
    m24i_dac& d = m->dac;
    const size_t n = d.requests.size();
    bool cancelled = false;
    for (m24i_request& r : d.requests)
        cancelled = cancelled || (f_Finished(m, r, false) && r.error == ERROR_OPERATION_ABORTED);
    if (!cancelled) return true;
    // The cancel has ended every write queued before it.
    for (size_t k = 0; k < n; k++) f_Finished(m, d.requests[(d.next + k) % n], true);
    for (size_t k = 0; k < n; k++) {
        m24i_request& r = d.requests[(d.next + k) % n];
        if (r.error != ERROR_OPERATION_ABORTED) continue;
        r.error = 0;
        if (r.taken < r.samples && !f_Issue(m, r, error)) return false;
    }
    return true;
}

}  // namespace

int m24i_dac_stop_locked(m24_module* m, int drain, int timeout_ms, m24_dac_ledger* ledger) {
    m24i_dac& d = m->dac;
    if (!f_Streams(d)) {
        if (ledger != nullptr) *ledger = d.ledger;
        return M24_OK;
    }
    int status = M24_OK;
    const DWORD start = GetTickCount();
    bool drained = false;
    if (drain && d.state == m24i_stream_state::streaming) {
        m->dac_stopping = true;
        // Every write taken by the module, then every frame put out. Writes that a stop of
        // the ADC cancels meanwhile go again. Once the module has taken every write, it holds
        // all the frames still to come: the periods without a frame it counts by the look
        // that finds the last one put out are the stream's end, not underruns.
        bool allTaken = false;
        for (;;) {
            DWORD error = 0;
            if (!f_WriteAgainAfterCancel(m, &error)) {
                status = m24i_io_error(m, "WriteFile on the data handle was refused", error);
                break;
            }
            bool pending = false;
            for (m24i_request& r : d.requests) pending = pending || !f_Finished(m, r, false);
            bool counters = f_LookAtCounters(m, allTaken);
            allTaken = !pending;
            drained = !pending && (!counters || d.ledger.played >= d.ledger.written);
            if (drained || m24i_time_left(timeout_ms, start) == 0) break;
            m24i_sleep_unlocked(m, DrainPollMs);
        }
        if (!drained && status == M24_OK)
            status = m24i_own_error(m, M24_ERR_TIMEOUT, "the DAC did not put out every frame in time");
        m->dac_stopping = false;
    }
    if (!m->adapter->STOP_DAC() && status == M24_OK) status = m24i_device_error(m, "STOP_DAC");
    bool any = false;
    for (m24i_request& r : d.requests) any = any || r.pending;
    if (any) CancelIo(m->data);
    for (m24i_request& r : d.requests) f_Finished(m, r, true);
    f_LookAtCounters(m, drained);
    d.state = m24i_stream_state::stopped;
    if (ledger != nullptr) *ledger = d.ledger;
    return status;
}

extern "C" {

M24_API int m24_dac_volts_to_codes(m24_module* module, double volts0, double volts1, int16_t codes[2]) {
    if (module == nullptr || codes == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    int16_t c[2];
    int status = f_VoltsToCodes(module, volts0, volts1, c);
    if (status == M24_OK) memcpy(codes, c, sizeof c);
    return status;
}

M24_API int m24_dac_set_codes(m24_module* module, int16_t code0, int16_t code1) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    return f_SetCodes(module, code0, code1);
}

M24_API int m24_dac_set_volts(m24_module* module, double volts0, double volts1) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    int16_t codes[2];
    int status = f_VoltsToCodes(module, volts0, volts1, codes);
    if (status != M24_OK) return status;
    return f_SetCodes(module, codes[0], codes[1]);
}

M24_API int m24_dac_start(m24_module* module, double frame_rate, double* actual_frame_rate) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    if (!std::isfinite(frame_rate) || frame_rate <= 0.0 || frame_rate > DacBaseRate) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    m24i_dac& d = module->dac;
    if (!module->info.dac_present) return M24_ERR_NO_DAC;
    if (f_Streams(d)) return m24i_own_error(module, M24_ERR_STATE, "the DAC streams already");
    if (module->writing.load()) return M24_ERR_BUSY;
    double divider = std::round(DacBaseRate / frame_rate) - 1.0;
    if (divider < 0.0) divider = 0.0;
    if (divider > 65535.0) divider = 65535.0;
    double rate = DacBaseRate / (divider + 1.0);
    if (!module->adapter->STOP_DAC()) return m24i_device_error(module, "STOP_DAC");
    M24_DAC_PARS pars;
    memset(&pars, 0, sizeof pars);
    if (!module->adapter->GET_DAC_PARS(&pars)) return m24i_device_error(module, "GET_DAC_PARS");
    pars.DacRate = rate / 1000.0;
    if (!module->adapter->SET_DAC_PARS(&pars)) return m24i_device_error(module, "SET_DAC_PARS");
    if (module->m610 != nullptr) {
        DacParamBlock block;
        memset(&block, 0, sizeof block);
        block.RateDivider = static_cast<uint16_t>(divider);
        block.Flags = DacFlagAlwaysSet;
        block.BlockFrames = 1;  // output starts with the first frame queued
        if (!f_VoltsToCode(module, 0, 0.0, &block.ZeroCode0) || !f_VoltsToCode(module, 1, 0.0, &block.ZeroCode1))
            block.ZeroCode0 = block.ZeroCode1 = 0;
        if (!module->m610->WriteModuleMemory(reinterpret_cast<BYTE*>(&block), sizeof block, ModuleMemory::DacParamBlock))
            return m24i_device_error(module, "WriteModuleMemory");
    } else if (pars.DacRate > 0.0) {
        rate = pars.DacRate * 1000.0;
    }
    size_t frames = static_cast<size_t>(rate * RequestSeconds);
    if (frames < 64) frames = 64;
    try {
        if (d.requests.size() != RequestCount) {
            m24i_free_requests(d.requests);
            d.requests.resize(RequestCount);
        }
        for (m24i_request& r : d.requests) {
            r.buffer.resize(frames * 2);
            r.pending = false;
            r.error = 0;
            if (r.event == nullptr) r.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (r.event == nullptr) return m24i_own_error(module, M24_ERR_NO_MEMORY, "cannot create an event");
        }
    } catch (const std::bad_alloc&) {
        m24i_free_requests(d.requests);
        return m24i_own_error(module, M24_ERR_NO_MEMORY, "no memory for the transfers");
    }
    d.request_frames = frames;
    d.next = 0;
    d.ledger = m24_dac_ledger{};
    d.underruns_seen = 0;
    if (!module->adapter->START_DAC()) return m24i_device_error(module, "START_DAC");
    // The counters restart at the converter's start.
    d.stats_underruns = 0;
    d.stats_played = 0;
    d.state = m24i_stream_state::streaming;
    module->dac_stop_requested.store(false);
    ResetEvent(module->dac_wake);
    if (actual_frame_rate != nullptr) *actual_frame_rate = rate;
    return M24_OK;
}

M24_API int m24_dac_write(m24_module* module, const int16_t* frames, size_t count, size_t* frames_written,
                          int timeout_ms) {
    if (frames_written != nullptr) *frames_written = 0;
    if (module == nullptr || frames == nullptr || frames_written == nullptr || count == 0 || timeout_ms < -1 ||
        count > SIZE_MAX / 4)
        return M24_ERR_ARGUMENT;
    bool expected = false;
    if (!module->writing.compare_exchange_strong(expected, true)) return M24_ERR_BUSY;
    const DWORD start = GetTickCount();
    int status = M24_OK;
    {
        m24i_lock lock(module);
        m24i_dac& d = module->dac;
        if (d.state == m24i_stream_state::idle) {
            status = M24_ERR_STATE;
        } else if (d.state == m24i_stream_state::stopped || module->dac_stop_requested.load()) {
            status = M24_ERR_STOPPED;
        } else if (d.state == m24i_stream_state::failed) {
            status = M24_ERR_IO;
        } else {
            m24i_clear_error(module);
            size_t accepted = 0;
            const unsigned char* from = reinterpret_cast<const unsigned char*>(frames);
            while (accepted < count) {
                if (module->dac_stop_requested.load()) {
                    status = M24_ERR_STOPPED;
                    break;
                }
                // Writes cancelled by a stop of the ADC go again before any new one.
                DWORD error = 0;
                if (!f_WriteAgainAfterCancel(module, &error)) {
                    d.state = m24i_stream_state::failed;
                    status = m24i_io_error(module, "WriteFile on the data handle was refused", error);
                    break;
                }
                m24i_request& r = d.requests[d.next];
                if (!f_Finished(module, r, false)) {
                    DWORD left = m24i_time_left(timeout_ms, start);
                    if (left == 0) {
                        status = M24_ERR_TIMEOUT;
                        break;
                    }
                    HANDLE waitList[2] = {r.event, module->dac_wake};
                    LeaveCriticalSection(&module->lock);
                    WaitForMultipleObjects(2, waitList, FALSE, left);
                    EnterCriticalSection(&module->lock);
                    continue;
                }
                if (r.error != 0) {
                    d.state = m24i_stream_state::failed;
                    status = m24i_io_error(module, "a write on the data handle failed", r.error);
                    break;
                }
                size_t n = count - accepted < d.request_frames ? count - accepted : d.request_frames;
                memcpy(r.buffer.data(), from + accepted * 4, n * 4);
                r.samples = 2 * n;
                r.taken = 0;
                if (!f_Issue(module, r, &error)) {
                    d.state = m24i_stream_state::failed;
                    status = m24i_io_error(module, "WriteFile on the data handle was refused", error);
                    break;
                }
                accepted += n;
                d.ledger.written += static_cast<int64_t>(n);
                d.next = (d.next + 1) % d.requests.size();
            }
            *frames_written = accepted;
            if (f_LookAtCounters(module) && d.ledger.underruns > d.underruns_seen) {
                d.underruns_seen = d.ledger.underruns;
                if (status == M24_OK) status = M24_ERR_UNDERRUN;
            }
        }
    }
    module->writing.store(false);
    return status;
}

M24_API int m24_dac_stop(m24_module* module, int drain, int timeout_ms, m24_dac_ledger* ledger) {
    if (module == nullptr || timeout_ms < -1) return M24_ERR_ARGUMENT;
    module->dac_stop_requested.store(true);
    SetEvent(module->dac_wake);
    while (module->writing.load()) Sleep(1);
    m24i_lock lock(module);
    m24i_wait_for_stop(module, &m24_module::dac_stopping);
    m24i_clear_error(module);
    int status = m24i_dac_stop_locked(module, drain, timeout_ms, ledger);
    module->dac_stop_requested.store(false);
    ResetEvent(module->dac_wake);
    return status;
}

M24_API int m24_dac_ledger_get(m24_module* module, m24_dac_ledger* ledger) {
    if (module == nullptr || ledger == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    if (module->dac.state == m24i_stream_state::streaming) f_LookAtCounters(module);
    *ledger = module->dac.ledger;
    return M24_OK;
}

}  // extern "C"
