// The ADC stream: configuration, start, reads of whole frames with the module's holes
// told where they are, and the stop with the ledger of every sample.
//
// Transfers: RequestCount overlapped reads of block_frames frames each stay queued on the
// data handle while the stream runs; the oldest is the next to deliver from, and a read is
// queued again as soon as the caller has taken all it brought. The samples of the stream
// arrive in order across the reads, and a read may end inside a frame: the start of such a
// frame waits in `carry` for the rest.
//
// Holes: the module drops whole frames when its buffer is full and no read is queued, and
// counts them in its StatisticsBlock (AdcSamples acquired, AdcOverruns dropped, both from
// 0 at START_ADC). While it drops, nothing enters the stream, so AdcSamples - AdcOverruns
// is the stream position of the hole. A drop can only happen while no read is queued, and
// only a read queued by the library ends it, so the counters are read before and after each
// read is queued: the look before sees a drop going on at its place, the look after what
// more it dropped until the read was queued, at the same place. A drop the look before did
// not see began after it (the module filled up while this thread was held up, say): it is
// put where the look after finds the stream, which is its place when the drop lasted until
// the read was queued or began again after it. (Only a drop seen going on by the look before
// and begun again after the read was queued, once the module has filled again the room that
// read made, is put at the earlier place, with the one before it.) The caller gets the frames up
// to the hole, then M24_ERR_OVERRUN with its size, and the next read goes on after it.
//
// Stop (the same order as adc_record): stop the converter, read the counters, cancel the
// reads and wait for each, then read out what the module still holds (AdcSamples -
// AdcOverruns less what the reads brought) until a read comes back short or the time is
// up. What was read but not handed to the caller counts as discarded.
#include <cmath>
#include <cstring>
#include <new>

#include "internal.h"

namespace {

constexpr size_t RequestCount = 8;
constexpr double DefaultBlockSeconds = 0.01;  // block_frames 0: about 10 ms of frames per read
constexpr unsigned MinDefaultBlockFrames = 64;
constexpr unsigned MaxBlockFrames = 1u << 20;
constexpr size_t MaxBlockSamples = 1u << 22;    // 8 MiB per read
constexpr DWORD ReadOutTimeoutMs = 250;         // one read of what the module holds after the stop
constexpr DWORD ReadOutLimitMs = 2000;          // the whole read-out

// Reads the module's 32-bit counters (followed across their wrap) into the ledger, and
// keeps a hole for the samples dropped since the last look: at `place` when it is given,
// else where the counters put it; *sawDrop (may be null): whether it saw samples dropped.
// Returns the stream position the counters give now (-1 when they cannot be read).
int64_t f_LookAtCounters(m24_module* m, int64_t place = -1, bool* sawDrop = nullptr) {
    m24i_adc& a = m->adc;
    StatisticsBlock s;
    if (!m24i_read_statistics(m, &s)) {
        a.stats_known = false;
        return -1;
    }
    a.ledger.acquired += static_cast<DWORD>(s.AdcSamples - a.stats_samples);
    DWORD dropped = static_cast<DWORD>(s.AdcOverruns - a.stats_overruns);
    a.stats_samples = s.AdcSamples;
    a.stats_overruns = s.AdcOverruns;
    a.ledger.overruns += dropped;
    const int64_t now = a.ledger.acquired - a.ledger.overruns;
    if (sawDrop != nullptr) *sawDrop = dropped != 0;
    if (dropped == 0) return now;
    int64_t position = place >= 0 ? place : now;
    // Not before what was already taken from the reads (a drop that raced a look).
    int64_t taken = a.ledger.delivered + a.carried;
    if (position < taken) position = (taken + a.channel_count - 1) / a.channel_count * a.channel_count;
    if (!a.holes.empty() && a.holes.back().position == position) {
        a.holes.back().size += dropped;
    } else {
        a.holes.push_back(m24i_hole{position, static_cast<int64_t>(dropped)});
        a.ledger.holes++;
    }
    return now;
}

size_t f_BlockSamples(const m24i_adc& a) { return static_cast<size_t>(a.block_frames) * a.channel_count; }

// Queues read `r` for `samples` samples; false with the system's error when it is refused.
bool f_Issue(m24_module* m, m24i_request& r, size_t samples, DWORD* error) {
    memset(&r.overlapped, 0, sizeof r.overlapped);
    r.overlapped.hEvent = r.event;
    ResetEvent(r.event);
    r.pending = r.done = false;
    r.error = 0;
    r.samples = r.taken = 0;
    if (!ReadFile(m->data, r.buffer.data(), static_cast<DWORD>(samples * sizeof(int16_t)), nullptr, &r.overlapped)) {
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
            *error = e;
            return false;
        }
    }
    r.pending = true;
    return true;
}

// Sees whether read `r` has finished (waiting for it with `wait`); true once it has.
bool f_Finished(m24_module* m, m24i_request& r, bool wait) {
    if (!r.pending) return true;
    DWORD bytes = 0;
    BOOL ok = GetOverlappedResult(m->data, &r.overlapped, &bytes, wait ? TRUE : FALSE);
    DWORD e = ok ? 0 : GetLastError();
    if (!ok && e == ERROR_IO_INCOMPLETE) return false;
    // Cancelled by a stop of the DAC on the same handle (the cancel takes every transfer of
    // the handle): what it brought is in order, and the next read goes on from there.
    if (e == ERROR_OPERATION_ABORTED) e = 0;
    r.pending = false;
    r.done = true;
    r.error = e;
    r.samples = bytes / sizeof(int16_t);
    m->adc.received += static_cast<int64_t>(r.samples);
    return true;
}

// Cancels every read and waits for each; what they brought and nobody took is discarded,
// with the start of a frame waiting in `carry`.
void f_EndReads(m24_module* m) {
    m24i_adc& a = m->adc;
    bool any = false;
    for (m24i_request& r : a.requests) any = any || r.pending;
    if (any) CancelIo(m->data);
    for (size_t k = 0; k < a.requests.size(); k++) {
        m24i_request& r = a.requests[(a.head + k) % a.requests.size()];
        f_Finished(m, r, true);
        if (r.done) a.ledger.discarded += static_cast<int64_t>(r.samples - r.taken);
        r.done = false;
        r.samples = r.taken = 0;
    }
    a.ledger.discarded += a.carried;
    a.carried = 0;
}

// After the converter's stop: reads out what the module still holds into the first read's
// buffer and discards it. `held` is what the counters say it holds (-1: not known).
void f_ReadOut(m24_module* m, int64_t held) {
    m24i_adc& a = m->adc;
    if (a.requests.empty()) return;
    m24i_request& r = a.requests[0];
    size_t block = f_BlockSamples(a);
    DWORD start = GetTickCount();
    while (held != 0 && GetTickCount() - start < ReadOutLimitMs) {
        size_t samples = held > 0 && static_cast<uint64_t>(held) < block ? static_cast<size_t>(held) : block;
        DWORD error = 0;
        if (!f_Issue(m, r, samples, &error)) return;
        if (m24i_wait_unlocked(m, r.event, ReadOutTimeoutMs) != WAIT_OBJECT_0) CancelIo(m->data);
        f_Finished(m, r, true);
        a.ledger.discarded += static_cast<int64_t>(r.samples);
        r.done = false;
        bool shortRead = r.samples < samples || r.error != 0;
        if (held > 0) held -= static_cast<int64_t>(r.samples);
        r.samples = 0;
        if (shortRead) return;
    }
}

void f_Ledger(const m24i_adc& a, m24_adc_ledger* ledger) {
    if (ledger != nullptr) *ledger = a.ledger;
}

// Takes whole frames from the oldest read into `out` (at most `room` samples), up to the
// next hole. Returns the samples written.
size_t f_TakeFrames(m24i_adc& a, int16_t* out, size_t room, int64_t limit) {
    m24i_request& r = a.requests[a.head];
    const unsigned cc = a.channel_count;
    size_t written = 0;
    // Complete a frame whose start came with the read before.
    if (a.carried > 0) {
        if (room < cc) return 0;
        while (a.carried < cc && r.taken < r.samples) a.carry[a.carried++] = r.buffer[r.taken++];
        if (a.carried < cc) return 0;
        memcpy(out, a.carry, cc * sizeof(int16_t));
        a.carried = 0;
        written = cc;
        a.ledger.delivered += cc;
    }
    size_t available = r.samples - r.taken;
    size_t frames = available / cc;
    size_t roomFrames = (room - written) / cc;
    if (frames > roomFrames) frames = roomFrames;
    if (limit >= 0) {
        int64_t before = a.ledger.delivered;
        int64_t upToHole = (limit - before) / cc;
        if (upToHole < 0) upToHole = 0;
        if (static_cast<int64_t>(frames) > upToHole) frames = static_cast<size_t>(upToHole);
    }
    if (frames > 0) {
        memcpy(out + written, &r.buffer[r.taken], frames * cc * sizeof(int16_t));
        r.taken += frames * cc;
        written += frames * cc;
        a.ledger.delivered += static_cast<int64_t>(frames * cc);
    }
    // The start of a frame the next read completes.
    size_t rest = r.samples - r.taken;
    if (rest > 0 && rest < cc && (limit < 0 || a.ledger.delivered < limit)) {
        while (r.taken < r.samples) a.carry[a.carried++] = r.buffer[r.taken++];
    }
    return written;
}

}  // namespace

void m24i_free_requests(std::vector<m24i_request>& requests) {
    for (m24i_request& r : requests)
        if (r.event != nullptr) CloseHandle(r.event);
    requests.clear();
}

int m24i_adc_stop_locked(m24_module* m, m24_adc_ledger* ledger) {
    m24i_adc& a = m->adc;
    if (a.state == m24i_stream_state::idle || a.state == m24i_stream_state::stopped) {
        f_Ledger(a, ledger);
        return M24_OK;
    }
    int status = M24_OK;
    if (!m->adapter->STOP_ADC()) status = m24i_device_error(m, "STOP_ADC");
    f_LookAtCounters(m);
    f_EndReads(m);
    m->adc_stopping = true;
    if (a.stats_known) {
        int64_t held = a.ledger.acquired - a.ledger.overruns - a.received;
        if (held > 0) f_ReadOut(m, held);
    } else {
        f_ReadOut(m, -1);
    }
    // Samples the counters say were acquired but that never came: none when the module and
    // the library agree.
    a.holes.clear();
    if (a.stats_known) {
        a.ledger.consistent = a.ledger.acquired == a.ledger.delivered + a.ledger.overruns + a.ledger.discarded;
    } else {
        // No counters to check against (the M840's interface does not reach them).
        a.ledger.acquired = a.ledger.delivered + a.ledger.discarded;
        a.ledger.consistent = 0;
    }
    m->adc_stopping = false;
    a.state = m24i_stream_state::stopped;
    f_Ledger(a, ledger);
    return status;
}

extern "C" {

M24_API int m24_adc_configure(m24_module* module, const m24_adc_config* config, double* actual_frame_rate) {
    if (module == nullptr || config == nullptr) return M24_ERR_ARGUMENT;
    const unsigned cc = config->channel_count;
    if (cc < 1 || cc > M24_MAX_ADC_CHANNELS) return M24_ERR_ARGUMENT;
    for (unsigned i = 0; i < cc; i++)
        if (config->channels[i] >= static_cast<unsigned>(module->info.adc_channels)) return M24_ERR_ARGUMENT;
    if (!std::isfinite(config->frame_rate) || config->frame_rate <= 0.0) return M24_ERR_ARGUMENT;
    if (config->block_frames > MaxBlockFrames || static_cast<size_t>(config->block_frames) * cc > MaxBlockSamples)
        return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    m24i_adc& a = module->adc;
    if (a.state == m24i_stream_state::streaming || a.state == m24i_stream_state::failed)
        return m24i_own_error(module, M24_ERR_STATE, "the ADC streams: stop it first");
    M24_ADC_PARS pars;
    memset(&pars, 0, sizeof pars);
    if (!module->adapter->GET_ADC_PARS(&pars)) return m24i_device_error(module, "GET_ADC_PARS");
    pars.ClockOutputEnable = 0;
    pars.ChannelCount = static_cast<uint16_t>(cc);
    for (unsigned i = 0; i < cc; i++) pars.ChannelList[i] = static_cast<uint16_t>(config->channels[i]);
    pars.AdcRate = config->frame_rate * cc / 1000.0;
    pars.AdcReal2 = 0.0;
    pars.FrameRate = config->frame_rate / 1000.0;
    if (!module->adapter->SET_ADC_PARS(&pars)) {
        a.configured = false;
        return m24i_device_error(module, "SET_ADC_PARS");
    }
    a.configured = true;
    a.channel_count = cc;
    memcpy(a.channels, config->channels, sizeof a.channels);
    a.frame_rate = pars.AdcRate * 1000.0 / cc;
    unsigned block = config->block_frames;
    if (block == 0) {
        double frames = a.frame_rate * DefaultBlockSeconds;
        block = frames < MinDefaultBlockFrames ? MinDefaultBlockFrames
                : frames > 65536.0             ? 65536u
                                               : static_cast<unsigned>(frames);
    }
    a.block_frames = block;
    if (actual_frame_rate != nullptr) *actual_frame_rate = a.frame_rate;
    return M24_OK;
}

M24_API int m24_adc_start(m24_module* module) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    m24i_adc& a = module->adc;
    if (!a.configured) return m24i_own_error(module, M24_ERR_STATE, "the ADC is not configured");
    if (a.state == m24i_stream_state::streaming || a.state == m24i_stream_state::failed)
        return m24i_own_error(module, M24_ERR_STATE, "the ADC streams already");
    if (module->reading.load()) return M24_ERR_BUSY;
    const size_t samples = f_BlockSamples(a);
    try {
        if (a.requests.size() != RequestCount) {
            m24i_free_requests(a.requests);
            a.requests.resize(RequestCount);
        }
        for (m24i_request& r : a.requests) {
            r.buffer.resize(samples);
            r.pending = r.done = false;
            if (r.event == nullptr) r.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (r.event == nullptr) return m24i_own_error(module, M24_ERR_NO_MEMORY, "cannot create an event");
        }
    } catch (const std::bad_alloc&) {
        m24i_free_requests(a.requests);
        return m24i_own_error(module, M24_ERR_NO_MEMORY, "no memory for the transfers");
    }
    a.head = 0;
    a.carried = 0;
    a.received = 0;
    a.holes.clear();
    a.ledger = m24_adc_ledger{};
    a.stats_samples = 0;
    a.stats_overruns = 0;
    // The converter is stopped first: a module left running (by another program, or a
    // failed stop) starts afresh. Its start empties its buffer, and the reads are queued
    // only after it, so nothing held from before reaches the caller.
    if (!module->adapter->STOP_ADC()) return m24i_device_error(module, "STOP_ADC");
    if (!module->adapter->START_ADC()) return m24i_device_error(module, "START_ADC");
    // The counters restart at the converter's start; an overrun count left standing is
    // taken as the base.
    StatisticsBlock s;
    a.stats_known = m24i_read_statistics(module, &s);
    if (a.stats_known) a.stats_overruns = s.AdcOverruns;
    a.state = m24i_stream_state::streaming;
    module->adc_stop_requested.store(false);
    ResetEvent(module->adc_wake);
    for (m24i_request& r : a.requests) {
        DWORD error = 0;
        if (!f_Issue(module, r, samples, &error)) {
            m24i_adc_stop_locked(module, nullptr);
            a.state = m24i_stream_state::idle;
            return m24i_io_error(module, "ReadFile on the data handle was refused", error);
        }
    }
    return M24_OK;
}

M24_API int m24_adc_read(m24_module* module, int16_t* frames, size_t max_frames, size_t* frames_read, int64_t* lost,
                         int timeout_ms) {
    if (frames_read != nullptr) *frames_read = 0;
    if (lost != nullptr) *lost = 0;
    if (module == nullptr || frames == nullptr || frames_read == nullptr || max_frames == 0 || timeout_ms < -1)
        return M24_ERR_ARGUMENT;
    bool expected = false;
    if (!module->reading.compare_exchange_strong(expected, true)) return M24_ERR_BUSY;
    const DWORD start = GetTickCount();
    int status = M24_OK;
    size_t written = 0;  // samples
    {
        m24i_lock lock(module);
        m24i_adc& a = module->adc;
        const unsigned cc = a.channel_count;
        if (a.state == m24i_stream_state::idle || !a.configured) {
            status = M24_ERR_STATE;
        } else if (a.state == m24i_stream_state::stopped || module->adc_stop_requested.load()) {
            status = M24_ERR_STOPPED;
        } else if (a.state == m24i_stream_state::failed) {
            status = M24_ERR_IO;
        } else if (max_frames > SIZE_MAX / sizeof(int16_t) / cc) {
            status = M24_ERR_ARGUMENT;
        } else {
            m24i_clear_error(module);
            const size_t want = max_frames * cc;
            // Unaligned buffers are fine: frames are copied byte-wise.
            int16_t* out = frames;
            while (written < want) {
                if (module->adc_stop_requested.load()) {
                    status = M24_ERR_STOPPED;
                    break;
                }
                // At a hole: the frames before it go back now, the hole with them.
                if (!a.holes.empty() && a.ledger.delivered + a.carried >= a.holes.front().position) {
                    if (lost != nullptr) *lost = a.holes.front().size;
                    a.holes.pop_front();
                    status = M24_ERR_OVERRUN;
                    break;
                }
                m24i_request& r = a.requests[a.head];
                if (!r.done) {
                    if (!f_Finished(module, r, false)) {
                        DWORD left = m24i_time_left(timeout_ms, start);
                        if (left == 0) {
                            status = M24_ERR_TIMEOUT;
                            break;
                        }
                        HANDLE waitList[2] = {r.event, module->adc_wake};
                        LeaveCriticalSection(&module->lock);
                        WaitForMultipleObjects(2, waitList, FALSE, left);
                        EnterCriticalSection(&module->lock);
                        continue;
                    }
                }
                int64_t limit = a.holes.empty() ? -1 : a.holes.front().position;
                size_t n = f_TakeFrames(a, out, want - written, limit);
                // Frames go to the caller's buffer through memcpy: any alignment will do.
                written += n;
                out += n;
                if (r.taken < r.samples) continue;  // the caller's buffer is full, or a hole
                // This read is all taken.
                if (r.error != 0) {
                    a.state = m24i_stream_state::failed;
                    status = m24i_io_error(module, "a read on the data handle failed", r.error);
                    r.done = false;
                    break;
                }
                r.done = false;
                // Counters before and after the read is queued: a drop seen going on before
                // sits where the counters put it then, and so does what more of it came until
                // the read was queued; a drop begun after the look before, where they put it
                // after.
                bool dropping = false;
                int64_t place = f_LookAtCounters(module, -1, &dropping);
                DWORD error = 0;
                bool issued = f_Issue(module, r, f_BlockSamples(a), &error);
                if (place >= 0) f_LookAtCounters(module, dropping ? place : -1);
                if (!issued) {
                    a.state = m24i_stream_state::failed;
                    status = m24i_io_error(module, "ReadFile on the data handle was refused", error);
                    break;
                }
                a.head = (a.head + 1) % a.requests.size();
            }
            // A hole right behind the last frame is told with it.
            if (status == M24_OK && !a.holes.empty() && a.ledger.delivered + a.carried >= a.holes.front().position) {
                if (lost != nullptr) *lost = a.holes.front().size;
                a.holes.pop_front();
                status = M24_ERR_OVERRUN;
            }
            *frames_read = written / cc;
        }
    }
    module->reading.store(false);
    return status;
}

M24_API int m24_adc_stop(m24_module* module, m24_adc_ledger* ledger) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    // A reader blocked on this handle returns first, with what it had.
    module->adc_stop_requested.store(true);
    SetEvent(module->adc_wake);
    while (module->reading.load()) Sleep(1);
    m24i_lock lock(module);
    m24i_wait_for_stop(module, &m24_module::adc_stopping);
    m24i_clear_error(module);
    int status = m24i_adc_stop_locked(module, ledger);
    module->adc_stop_requested.store(false);
    ResetEvent(module->adc_wake);
    return status;
}

M24_API int m24_adc_ledger_get(m24_module* module, m24_adc_ledger* ledger) {
    if (module == nullptr || ledger == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    *ledger = module->adc.ledger;
    if (module->adc.state == m24i_stream_state::streaming || module->adc.state == m24i_stream_state::failed)
        ledger->consistent = 0;  // the stream runs: the figures add up only at its end
    return M24_OK;
}

M24_API int m24_adc_to_volts(m24_module* module, const int16_t* codes, size_t count, double* volts) {
    if (module == nullptr || codes == nullptr || volts == nullptr || count == 0) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    const m24i_adc& a = module->adc;
    if (!a.configured) return m24i_own_error(module, M24_ERR_STATE, "the ADC is not configured");
    if (count % a.channel_count != 0) return M24_ERR_ARGUMENT;
    const M24_MODULE_DESCRIPTION& d = module->description;
    for (size_t i = 0; i < count; i++) {
        unsigned input = a.channels[i % a.channel_count];
        int16_t code;
        memcpy(&code, codes + i, sizeof code);
        double v = (code + d.AdcOffsetCalibration[input]) * d.AdcScaleCalibration[input] / 6553.6;
        memcpy(volts + i, &v, sizeof v);
    }
    return M24_OK;
}

}  // extern "C"
