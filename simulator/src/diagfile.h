// The library's diagnostic files (the call trace, the timeline, the TTL log, the DAC
// capture) share one writer.
//
// Opening: only where a regular file may go. The name is looked at first and a symbolic
// link, FIFO, device or directory there is refused untouched; the file is then opened
// without following a link and without blocking, and refused unless it is a regular file
// (a FIFO put there meanwhile included), so that neither opening nor writing can wait on a
// reader.
//
// Writing: the producers (engine ticks and calls, under the module's lock) only queue whole
// records; a thread of the file's own writes them out, so no producer ever waits on the
// disk. The queue is bounded: a record that does not fit is dropped and counted, and the
// count is told once, with one "m24sim:" line, when the file is closed. A write that fails
// (a full disk, a size limit) cuts the file back to its last whole record, tells one
// "m24sim:" line, and ends the writing of that file; the program goes on.
//
// Closing waits a bounded time for the queue to drain; at process exit every file still
// open is closed the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace m24sim {

// `path` with "%p" replaced by the process number and "%%" by "%": several programs can
// share one configuration and still write files of their own.
std::string ExpandPath(const std::string& path);

// Why `path` is no place for a regular file the library writes ("is a FIFO", "is a symbolic
// link", ...), or "" when it is one or there is nothing there. Links are not followed.
std::string NotRegularFile(const std::string& path);

class DiagFile {
public:
    struct Options {
        // The file's name in messages: "trace file", "timeline", "TTL log", "DAC capture".
        std::string noun;
        // What a record is, in the drop count: "lines", "events", "frames".
        std::string records;
        bool append = false;       // keep what is there and append (else truncate)
        int latencyMs = 0;         // a queued record is written at the latest this much later
        size_t queueBytes = 16u << 20;  // bound of the queue
        // A header kept at the start of the file and rewritten on request (the WAV header):
        // `patchHeader` sets its sizes from the data bytes behind it.
        size_t headerBytes = 0;
        std::function<void(std::string& header, uint64_t dataBytes)> patchHeader;
        // Nothing is queued after the first record dropped (a capture with a hole would be
        // out of time from there on).
        bool stopOnDrop = false;
        // The line told when a write fails, without "m24sim: " and the newline; `records`
        // is the number of whole records the file keeps, `headerOk` whether the header
        // could be made to count them. Default: "<path>: the <noun> cannot be written:
        // <reason>".
        std::function<std::string(const std::string& reason, uint64_t records, bool headerOk)> failText;
        // The line told when records were dropped (likewise). Default: "<path>: the
        // <noun>'s queue (<n> KiB) was full: <dropped> <records> dropped".
        std::function<std::string(uint64_t dropped, uint64_t records)> dropText;
    };

    // Opens `path` (already expanded) for writing. Null with `why` completing "the <noun>
    // ..." ("is a FIFO", "cannot be created: <reason>") when it is no regular file.
    static std::unique_ptr<DiagFile> Open(const std::string& path, const Options& options, std::string& why);
    ~DiagFile();  // Close(kCloseWaitMs), unless Close was called
    DiagFile(const DiagFile&) = delete;
    DiagFile& operator=(const DiagFile&) = delete;

    const std::string& Path() const;

    // Queues one record; false when it was dropped or the writing has ended. `force`:
    // queued even beyond the bound (the last words of a file: a closing bracket).
    bool Put(const void* data, size_t bytes, bool force = false);
    bool Put(const std::string& record, bool force = false) { return Put(record.data(), record.size(), force); }
    // Queues `bytes` holding records of `unit` bytes each (whole records only): all or none.
    bool PutRecords(const void* data, size_t bytes, size_t unit);
    // Rewrites the header (`header`, `headerBytes` long; patched with the data size) once
    // what is queued now has been written.
    void PutHeader(const std::string& header);
    // True once the writing has ended (a failed write, or a drop with stopOnDrop).
    bool Ended() const;

    // Waits at most `ms` until all that is queued now has been written; true when it was.
    bool Flush(int ms);
    // Writes out what is queued, waiting at most `ms` (0: not at all), and closes. True when
    // the file was closed within that time (otherwise its thread finishes it later).
    bool Close(int ms);

    // Process exit: closes every file still open, all within `ms`; the names of those not
    // finished in time, ", "-separated ("" when all were).
    static std::string CloseAll(int ms);
    // Process exit where the system has ended every other thread first (a library's exit
    // handlers on Windows run after that): from now on Close and CloseAll write what is
    // queued on the calling thread instead of waiting for writer threads that are gone.
    static void WriteOnCallingThread();

    static constexpr int kCloseWaitMs = 10000;  // closing a file in the normal course

    struct State;

private:
    explicit DiagFile(std::shared_ptr<State> state) : s_(std::move(state)) {}
    std::shared_ptr<State> s_;
    bool closed_ = false;  // Close was called: the destructor does not wait again
};

}  // namespace m24sim
