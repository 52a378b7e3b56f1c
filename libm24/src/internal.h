// What the parts of libm24 share: the handle's insides, the binding of the device library
// and the helpers that record a failure on a handle.
#pragma once

#include <winapi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "m24/m24.h"
#include "m24_adapters.h"

// ---- The device library ---------------------------------------------------------------

// Binds the device library's two entry points once per process; M24_ERR_LIBRARY when the
// library cannot be loaded or is not of the version the adapters take (3.4).
int m24i_bind_library();

// A new adapter for the model name, with the model interface the library made for it
// (`*model_interface`: the IQM610 or IQM840 behind the adapter, owned by the adapter).
ICM24* m24i_create_adapter(const char* model, void** model_interface);

// ---- Streams ----------------------------------------------------------------------------

// One overlapped transfer on the data handle: its record, event and buffer.
struct m24i_request {
    OVERLAPPED overlapped;
    HANDLE event = nullptr;
    std::vector<int16_t> buffer;
    bool pending = false;   // issued and not yet seen to finish
    bool done = false;      // finished, its samples not yet all taken
    DWORD error = 0;        // completion error (0: success)
    size_t samples = 0;     // samples it brought
    size_t taken = 0;       // samples taken from it so far
};

enum class m24i_stream_state { idle, streaming, failed, stopped };

// A place in the stream where the module dropped samples: `position` samples of the
// stream (since the start) come before it.
struct m24i_hole {
    int64_t position;
    int64_t size;
};

struct m24i_adc {
    bool configured = false;
    unsigned channel_count = 0;
    unsigned channels[M24_MAX_ADC_CHANNELS] = {};
    double frame_rate = 0.0;           // as applied
    unsigned block_frames = 0;
    m24i_stream_state state = m24i_stream_state::idle;
    std::vector<m24i_request> requests;
    size_t head = 0;                   // the oldest request, the next to deliver from
    int16_t carry[M24_MAX_ADC_CHANNELS] = {};  // the start of a frame split between two transfers
    unsigned carried = 0;
    int64_t received = 0;              // samples the transfers brought (stream position)
    std::deque<m24i_hole> holes;       // found, not yet reached by the delivery
    bool hole_reported = false;        // the hole at the delivery position was told
    DWORD stats_samples = 0, stats_overruns = 0;  // the module's counters at the last look
    bool stats_known = false;
    m24_adc_ledger ledger = {};
};

struct m24i_dac {
    m24i_stream_state state = m24i_stream_state::idle;
    std::vector<m24i_request> requests;
    size_t next = 0;                   // the request to fill next
    size_t request_frames = 0;
    DWORD stats_underruns = 0, stats_played = 0;
    int64_t played_high = 0;           // played frames beyond the module's 32-bit counter
    int64_t underruns_seen = 0;        // told by m24_dac_write so far
    m24_dac_ledger ledger = {};
};

struct m24_module {
    CRITICAL_SECTION lock;             // serialises the calls on the handle
    ICM24* adapter = nullptr;
    IQM610* m610 = nullptr;            // the model interface behind the adapter
    IQM840* m840 = nullptr;
    HANDLE data = INVALID_HANDLE_VALUE;
    m24_module_info info = {};
    M24_MODULE_DESCRIPTION description;
    char error_text[320] = {};
    unsigned long system_error = 0;

    // A blocked m24_adc_read / m24_dac_write, and the stop that wakes it.
    std::atomic<bool> reading{false};
    std::atomic<bool> writing{false};
    std::atomic<bool> adc_stop_requested{false};
    std::atomic<bool> dac_stop_requested{false};
    HANDLE adc_wake = nullptr;         // manual-reset: a stop wants the reader out
    HANDLE dac_wake = nullptr;
    // A stop that waits for the module (the ADC's read-out, the DAC's drain) lets go of the
    // lock meanwhile, so that the other stream runs on; a second stop waits for it.
    bool adc_stopping = false;
    bool dac_stopping = false;
    m24i_adc adc;
    m24i_dac dac;
};

// ---- Failures ---------------------------------------------------------------------------

void m24i_clear_error(m24_module* m);
// A module operation failed: the library's own text and code go to the handle.
int m24i_device_error(m24_module* m, const char* operation);
// A transfer on the data handle failed with a system error.
int m24i_io_error(m24_module* m, const char* what, DWORD error);
// A failure of the library's own, with a text of its own.
int m24i_own_error(m24_module* m, int status, const char* text);

// The module's converter counters; false when the model gives no access to them.
bool m24i_read_statistics(m24_module* m, StatisticsBlock* stats);

// Stops the ADC stream and fills the ledger (the handle's lock held, no reader inside).
int m24i_adc_stop_locked(m24_module* m, m24_adc_ledger* ledger);
int m24i_dac_stop_locked(m24_module* m, int drain, int timeout_ms, m24_dac_ledger* ledger);
void m24i_free_requests(std::vector<m24i_request>& requests);

// Milliseconds left of a time-out that started at `start` (GetTickCount); INFINITE for
// M24_WAIT_FOREVER.
DWORD m24i_time_left(int timeout_ms, DWORD start);

// Waits for `handle` without the handle's lock (held by the caller).
DWORD m24i_wait_unlocked(m24_module* m, HANDLE handle, DWORD timeout_ms);
void m24i_sleep_unlocked(m24_module* m, DWORD ms);
// Takes the lock's place of a stop that runs: returns once none does (the lock held).
void m24i_wait_for_stop(m24_module* m, bool m24_module::*stopping);

struct m24i_lock {
    explicit m24i_lock(m24_module* m) : m_(m) { EnterCriticalSection(&m_->lock); }
    ~m24i_lock() { LeaveCriticalSection(&m_->lock); }
    m24i_lock(const m24i_lock&) = delete;
    m24i_lock& operator=(const m24i_lock&) = delete;

private:
    m24_module* m_;
};
