// What a module keeps across power cycles and processes: its user flash, descriptor area and
// stored description, in one text file per module in the state directory, next to the
// slot's open lock.
//
// A state file is replaced only whole (temporary file, fsync, rename, directory fsync) and is
// read only whole: a file that cannot be read exactly as written is never overwritten, its
// module does not open, and the reason names the file and the line.
#pragma once

#include "devaccess/qusbapi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace m24sim {

struct StoredState {
    std::vector<uint8_t> userFlash;   // UserFlashSize bytes
    std::vector<uint8_t> descriptor;  // ModuleMemory::DescriptorAreaSize bytes
    MODULE_DESCRIPTION description{};
};

// Reads a whole regular file of at most `max` bytes into `text`. It is opened without
// blocking, so that a FIFO in its place cannot hold the open, and with noFollow a symbolic
// link is refused, not followed. False with `why` completing "<path> ..." ("is a
// directory", "cannot be read: <reason>", ...) and `missing` set when there is no file.
bool ReadRegularFile(const std::string& path, size_t max, bool noFollow, std::string& text,
                     std::string& why, bool& missing);

// The state file's text.
std::string StateText(const StoredState& state);

enum class StateRead {
    Missing,     // no file: the module starts from its configuration
    Read,        // `state` holds the file's content
    Unreadable,  // `why` says "<path>:<line>: <reason>"; the file is left as it is
};
// Reads the state file at `path` into `state`, whose vectors give the expected sizes.
StateRead ReadStateFile(const std::string& path, StoredState& state, std::string& why);

// Replaces `path` with `text`: a temporary file beside it, created exclusively (a link at
// its name is never followed), written, synced and renamed over `path`, then the directory
// synced. False with `why` set (naming the file) when any step fails; `path` is then as it was.
bool WriteFileAtomic(const std::string& path, const std::string& text, std::string* why = nullptr);

// The state directory, created (0700) when missing; "" with `why` set when it cannot be
// used. M24SIM_STATE_DIR, else $XDG_STATE_HOME/m24sim, else ~/.local/state/m24sim, else a
// per-user directory in $TMPDIR (or /tmp) that must belong to the user and be writable by
// nobody else.
std::string StateDir(std::string& why);

// Removes the temporary state files in `dir` whose writing process no longer exists (a
// process killed while it stored a state).
void RemoveLeftovers(const std::string& dir);

// The open lock of a slot: an exclusive flock on <dir>/slotNNN.lock, which holds the
// number of the process that has the module open.
class SlotLock {
public:
    SlotLock() = default;
    ~SlotLock();
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

    enum class Result { Taken, Held, Failed };
    // Held: `why` names the holding process. Failed: `why` says what went wrong.
    Result Take(const std::string& path, std::string& why);

private:
    int fd_ = -1;
};

}  // namespace m24sim
