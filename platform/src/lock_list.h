// The kernel's list of file locks (/proc/locks) as the share-mode emulation reads it: the
// pages as read, the lines taken once, and each line's fields. Pure text handling, no system
// call: the reading itself is share.cpp's.
#pragma once

#include <string>
#include <vector>

namespace m24win::detail {

// One read of the list: the kernel hands it out a page of whole lines at a time, each page
// taken under its lock, but the list may change between two pages.
using LockPage = std::vector<std::string>;

// The lines of the pages, each lock once. Locks taken by any process between two pages shift
// the list, so the first lines of a page can repeat the last lines of the page before (with
// other numbers): the longest such repeat is dropped.
std::vector<std::string> LocksOnce(const std::vector<LockPage>& pages);

// A line of the list: "2: OFDLCK ADVISORY  READ -1 fe:00:1234 9223372036854775800 EOF".
struct LockLine {
    bool descriptionLock = false;  // OFDLCK (an open file description's), not POSIX or FLOCK
    bool shared = false;           // READ
    std::string file;              // "major:minor:inode"
    long long first = 0, last = 0;  // bytes; EOF reads as the largest offset
};

// False for a waiter ("2: -> OFDLCK ...", which holds nothing yet) or a line of another form.
bool ParseLockLine(const std::string& line, LockLine* out);

}  // namespace m24win::detail
