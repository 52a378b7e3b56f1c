/*
 * m24.h - the M24 C library: record, play and switch with M24 modules (M610, M840)
 * from programs of your own, in C or from any language that calls C.
 *
 * Conventions
 *   - Every module lives behind an opaque handle, `m24_module`, made by one of the
 *     m24_open calls and ended by m24_close. The library keeps no process-wide state:
 *     several modules may be open at once, each in its own handle.
 *   - Every call returns an `m24_status`: M24_OK (0) on success, a negative code on
 *     failure. m24_status_text() gives a fixed English text for every code. After a
 *     failure of a call on a handle, m24_last_error() gives the device library's own
 *     text and the system error code behind it, where there are any.
 *   - The library never prints, never ends the process and never installs handlers.
 *   - Sample codes are signed 16-bit integers in the module's native range. A frame is
 *     one sample of each configured ADC channel, in the order of the channel list (or,
 *     for the DAC, channel 0 then channel 1).
 *   - Counts of samples in the ledgers are 64-bit and never wrap.
 *   - Time-outs are in milliseconds; M24_WAIT_FOREVER waits without limit, 0 only looks.
 *
 * Threads
 *   Calls on different handles may run at once on any threads. On one handle the calls
 *   are serialised by the handle's lock, with these exceptions, which may run while
 *   another thread is blocked in m24_adc_read or m24_dac_write on the same handle:
 *   m24_adc_stop, m24_dac_stop (the blocked call returns at once with what it had
 *   moved), m24_adc_ledger_get, m24_dac_ledger_get, m24_get_info, m24_last_error. At most one
 *   thread reads (m24_adc_read) and one writes (m24_dac_write) on a handle at a time;
 *   a second one gets M24_ERR_BUSY. m24_close must not overlap any other call on its
 *   handle: it is the caller's to make sure every other thread has returned.
 *
 * Windows: the same calls in m24.dll (import library libm24.dll.a), with the C calling
 * convention (__cdecl) on 32-bit Windows, against the module's own device library.
 */
#ifndef M24_M24_H
#define M24_M24_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(M24_BUILDING_LIBRARY)
#    define M24_API __declspec(dllexport)
#  elif defined(M24_STATIC)
#    define M24_API
#  else
#    define M24_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define M24_API __attribute__((visibility("default")))
#else
#  define M24_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version: 1.0.0 for the first release. */
#define M24_VERSION_MAJOR 1
#define M24_VERSION_MINOR 0
#define M24_VERSION_PATCH 0

/* Status of every call. */
typedef enum m24_status {
    M24_OK = 0,
    M24_ERR_ARGUMENT = -1,     /* a null pointer, a size of 0 or too large, a value out of range */
    M24_ERR_LIBRARY = -2,      /* the device library is missing or of a version not supported */
    M24_ERR_NOT_FOUND = -3,    /* no module at that slot or with that serial number */
    M24_ERR_BUSY = -4,         /* the module or the stream is in use (by another process or thread) */
    M24_ERR_STATE = -5,        /* the call does not fit the state (a read before start, a start twice) */
    M24_ERR_DEVICE = -6,       /* a module operation failed: see m24_last_error */
    M24_ERR_IO = -7,           /* a transfer on the data handle failed (the module unplugged, say) */
    M24_ERR_TIMEOUT = -8,      /* the time-out passed before the call could complete */
    M24_ERR_OVERRUN = -9,      /* the module dropped samples: the stream has a hole */
    M24_ERR_UNDERRUN = -10,    /* the DAC ran out of frames */
    M24_ERR_NO_DAC = -11,      /* the module has no usable DAC */
    M24_ERR_UNSUPPORTED = -12, /* the model does not have this function */
    M24_ERR_NO_MEMORY = -13,   /* memory could not be had */
    M24_ERR_STOPPED = -14      /* the stream was stopped (by m24_adc_stop / m24_dac_stop) */
} m24_status;

#define M24_WAIT_FOREVER (-1)

/* Open the first module that answers, on any slot. */
#define M24_ANY_SLOT (-1)
/* Virtual slots are numbered 0..M24_MAX_SLOT. */
#define M24_MAX_SLOT 126

typedef enum m24_model {
    M24_MODEL_M610 = 610,
    M24_MODEL_M840 = 840
} m24_model;

typedef struct m24_module m24_module;

/* What a module tells about itself. Texts end with a NUL. */
typedef struct m24_module_info {
    int slot;                  /* virtual slot 0..M24_MAX_SLOT */
    int model;                 /* an m24_model */
    char name[32];             /* device name, e.g. "M24-610" */
    char serial[32];           /* serial number */
    char revision;             /* 'A', 'B', ... */
    char firmware[32];         /* firmware version text, e.g. "3.10" */
    int dac_present;           /* 1 when the module has a usable DAC */
    double clock_mhz;          /* the module's oscillator */
    int adc_channels;          /* number of ADC inputs */
    size_t flash_bytes;        /* size of the user flash */
} m24_module_info;

/* --- Library ------------------------------------------------------------------- */

/* The library's version (may be null each). */
M24_API int m24_version(int* major, int* minor, int* patch);

/* A fixed text for a status, e.g. "the module dropped samples". Never null; an unknown
 * status gives "unknown status". */
M24_API const char* m24_status_text(int status);

/* --- Modules ------------------------------------------------------------------- */

/* Lists the modules present: fills up to `capacity` entries of `infos` and sets
 * `*count` to the number present (which may exceed `capacity`). `infos` may be null
 * when `capacity` is 0. Modules opened by this or another process are listed too, as
 * far as the device library lets them be seen. */
M24_API int m24_list(m24_module_info* infos, size_t capacity, size_t* count);

/* Opens the module at a slot (M24_ANY_SLOT: the first that opens) of either model. */
M24_API int m24_open(m24_module** module, int slot);

/* Opens the module with this serial number. */
M24_API int m24_open_serial(m24_module** module, const char* serial);

/* Stops whatever streams, releases the module and frees the handle. A null handle is
 * M24_ERR_ARGUMENT. The handle is gone after the call, whatever its status. */
M24_API int m24_close(m24_module* module);

M24_API int m24_get_info(m24_module* module, m24_module_info* info);

/* The device library's text of the handle's last failure and the system error code
 * behind it (0 when none). Writes at most `size` bytes to `text`, NUL included;
 * `text` or `system_error` may be null. After a success, the text is empty. */
M24_API int m24_last_error(m24_module* module, char* text, size_t size, unsigned long* system_error);

/* --- ADC ----------------------------------------------------------------------- */

#define M24_MAX_ADC_CHANNELS 16

typedef struct m24_adc_config {
    unsigned channel_count;                     /* 1..M24_MAX_ADC_CHANNELS */
    unsigned channels[M24_MAX_ADC_CHANNELS];    /* ADC inputs, in the order of the frame */
    double frame_rate;                          /* frames per second (per channel) */
    unsigned block_frames;                      /* frames per transfer; 0: the library's choice */
} m24_adc_config;

/* The ledger of a recording, in samples (a frame holds channel_count samples), from
 * m24_adc_start on. At the end of a stream
 *     acquired = delivered + overruns + discarded
 * and `consistent` says whether the module's own counters agreed with that. */
typedef struct m24_adc_ledger {
    int64_t acquired;     /* samples the module acquired */
    int64_t delivered;    /* samples handed to the caller by m24_adc_read */
    int64_t overruns;     /* samples the module dropped because its buffer was full */
    int64_t discarded;    /* samples read from the module but not delivered (after a failure,
                             the remainder at the stop, parts of frames around a hole) */
    int64_t holes;        /* number of holes (places where samples were dropped) */
    int consistent;       /* 1 when the figures add up, 0 when the module's counters disagree */
} m24_adc_ledger;

/* Sets the channels, the rate and the block size. `actual_frame_rate` (may be null)
 * receives the rate the module really uses. Not while the ADC streams. */
M24_API int m24_adc_configure(m24_module* module, const m24_adc_config* config, double* actual_frame_rate);

/* Starts the converter with transfers queued on the data handle, enough to keep up with
 * the module's full rate. Samples the module held before are never delivered. */
M24_API int m24_adc_start(m24_module* module);

/* Fills `frames` (max_frames * channel_count samples) with whole frames, in order,
 * waiting at most `timeout_ms` for them, and sets `*frames_read`. Returns:
 *   M24_OK           max_frames frames were read;
 *   M24_ERR_TIMEOUT  fewer arrived in time (*frames_read tells how many);
 *   M24_ERR_OVERRUN  the module dropped samples: the frames read before the hole are in
 *                    the buffer (*frames_read), `*lost` (may be null) holds the hole's size
 *                    in samples, and the next read goes on after the hole; the stream
 *                    keeps running;
 *   M24_ERR_IO       the stream failed; the frames before the failure are in the buffer;
 *   M24_ERR_STOPPED  m24_adc_stop ended the stream (the frames before are in the buffer).
 * The buffer may have any alignment. */
M24_API int m24_adc_read(m24_module* module, int16_t* frames, size_t max_frames, size_t* frames_read,
                         int64_t* lost, int timeout_ms);

/* Stops the converter, cancels the transfers, reads out and discards what the module
 * still holds, and fills `ledger` (may be null). Stopping a stopped ADC is M24_OK. */
M24_API int m24_adc_stop(m24_module* module, m24_adc_ledger* ledger);

/* The running ledger of the current or last stream. */
M24_API int m24_adc_ledger_get(m24_module* module, m24_adc_ledger* ledger);

/* Converts `count` samples of whole frames, as configured, to volts with the module's
 * calibration of each channel. `count` must be a multiple of the channel count. */
M24_API int m24_adc_to_volts(m24_module* module, const int16_t* codes, size_t count, double* volts);

/* --- DAC ----------------------------------------------------------------------- */

/* The ledger of a DAC stream, in frames. */
typedef struct m24_dac_ledger {
    int64_t written;      /* frames taken from the caller */
    int64_t played;       /* frames the module has output */
    int64_t underruns;    /* times the DAC ran out of frames */
} m24_dac_ledger;

/* Sets both outputs once, by codes or by volts (calibrated; -5.0..5.0 V). Not while the
 * DAC streams. */
M24_API int m24_dac_set_codes(m24_module* module, int16_t code0, int16_t code1);
M24_API int m24_dac_set_volts(m24_module* module, double volts0, double volts1);

/* Converts volts to calibrated codes for channel 0 and 1 (codes[0], codes[1]), as
 * m24_dac_set_volts does. */
M24_API int m24_dac_volts_to_codes(m24_module* module, double volts0, double volts1, int16_t codes[2]);

/* Prepares a DAC stream at `frame_rate` frames per second; `actual_frame_rate` (may be
 * null) receives the rate the module uses. The converter starts once the first frames
 * are queued by m24_dac_write. */
M24_API int m24_dac_start(m24_module* module, double frame_rate, double* actual_frame_rate);

/* Queues `count` frames (2 * count samples, channel 0 first) from the caller's buffer,
 * waiting at most `timeout_ms` for room, and sets `*frames_written`. M24_ERR_UNDERRUN
 * tells that the module ran out of frames since the last call (the frames are queued
 * all the same). */
M24_API int m24_dac_write(m24_module* module, const int16_t* frames, size_t count, size_t* frames_written,
                          int timeout_ms);

/* Waits at most `timeout_ms` until every queued frame has been output (drain != 0) or
 * drops what is queued (drain == 0), stops the converter and fills `ledger`. */
M24_API int m24_dac_stop(m24_module* module, int drain, int timeout_ms, m24_dac_ledger* ledger);

M24_API int m24_dac_ledger_get(m24_module* module, m24_dac_ledger* ledger);

/* --- TTL ----------------------------------------------------------------------- */

/* Enables (1) or disables (0) the 16 TTL outputs. M24_ERR_UNSUPPORTED where the model
 * has no TTL lines reachable through the device library. */
M24_API int m24_ttl_enable(m24_module* module, int enable);
M24_API int m24_ttl_read(m24_module* module, uint16_t* inputs);
M24_API int m24_ttl_write(m24_module* module, uint16_t outputs);

/* --- User flash ---------------------------------------------------------------- */

/* The user flash is m24_module_info.flash_bytes long; reads and writes take all of it. */
M24_API int m24_flash_read(m24_module* module, void* buffer, size_t size);
M24_API int m24_flash_write(m24_module* module, const void* buffer, size_t size);
/* Sets every byte of the user flash to 0xFF. */
M24_API int m24_flash_erase(m24_module* module);

#ifdef __cplusplus
}
#endif

#endif /* M24_M24_H */
