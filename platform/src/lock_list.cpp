// The kernel's lock list read as text: see lock_list.h.
#include "lock_list.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace m24win::detail {
namespace {

// A lock line without its number: "2: OFDLCK ..." gives " OFDLCK ...".
std::string WithoutNumber(const std::string& line) {
    // Only the first colon ends the number; the later ones in the file field stay, and a line with
    // no colon is compared whole.
    const size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(colon + 1);
}

}  // namespace

std::vector<std::string> LocksOnce(const std::vector<LockPage>& pages) {
    std::vector<std::string> lines;
    for (size_t p = 0; p < pages.size(); ++p) {
        const LockPage& page = pages[p];
        size_t repeated = 0;
        if (p > 0) {
            const LockPage& before = pages[p - 1];
            // Tries the longest overlap first, so the first match ends the search: after A B C, a
            // page B C D fails at k = 3, matches at k = 2, and adds only D.
            for (size_t k = std::min(before.size(), page.size()); k > 0 && repeated == 0; --k) {
                bool same = true;
                for (size_t i = 0; i < k && same; ++i)
                    same = WithoutNumber(page[i]) == WithoutNumber(before[before.size() - k + i]);
                if (same) repeated = k;
            }
        }
        lines.insert(lines.end(), page.begin() + static_cast<std::ptrdiff_t>(repeated), page.end());
    }
    return lines;
}

bool ParseLockLine(const std::string& line, LockLine* out) {
    char kind[16], type[16], file[64], end[32];
    long long start = 0;
    // In a waiter's line the arrow lands in kind and every later field shifts by one, so the pid
    // conversion meets READ and only two of the five fields are stored. On false, out is
    // untouched.
    if (sscanf(line.c_str(), "%*d: %15s %*s %15s %*d %63s %lld %31s", kind, type, file, &start, end) != 5)
        return false;
    out->descriptionLock = strcmp(kind, "OFDLCK") == 0;
    out->shared = strcmp(type, "READ") == 0;
    out->file = file;
    out->first = start;
    out->last = strcmp(end, "EOF") == 0 ? INT64_MAX : strtoll(end, nullptr, 10);
    return true;
}

}  // namespace m24win::detail
