// Output block: malloc, then the pages populated by the kernel where it can.
//
// A fresh block of the size of a converted file is a private anonymous mapping whose pages
// do not exist yet; filling it faults them in one 4 KiB page at a time, and on a virtual
// machine each such fault is expensive. Linux populates a range of pages in one call
// (MADV_POPULATE_WRITE, since 5.14). Only the page-aligned interior of the block is
// advised: malloc's own bookkeeping around it is left alone and free() stays valid.
#include "wavplayer/outblock.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

#ifdef __linux__
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Below this the block comes from the heap, where most pages are present already.
constexpr size_t PopulateFrom = 1u << 20;
constexpr uintptr_t HugePage = 2u << 20;

void f_Populate(void* block, size_t bytes) {
    if (bytes < PopulateFrom) return;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return;
    const uintptr_t page = static_cast<uintptr_t>(pageSize);
    const uintptr_t first = reinterpret_cast<uintptr_t>(block);
    const uintptr_t end = first + bytes;
    const int savedErrno = errno;
#ifdef MADV_HUGEPAGE
    // Transparent huge pages offered on request: ask for them on the 2 MiB-aligned interior,
    // where they cannot reach outside the block. Refused where they are off or absent.
    const uintptr_t hugeStart = (first + HugePage - 1) & ~(HugePage - 1);
    const uintptr_t hugeEnd = end & ~(HugePage - 1);
    if (hugeEnd > hugeStart)
        madvise(reinterpret_cast<void*>(hugeStart), hugeEnd - hugeStart, MADV_HUGEPAGE);
#endif
    const uintptr_t start = (first + page - 1) & ~(page - 1);
    const uintptr_t stop = end & ~(page - 1);
    // EINVAL on kernels without the call: the pages then fault in as they are written.
    if (stop > start) madvise(reinterpret_cast<void*>(start), stop - start, MADV_POPULATE_WRITE);
    errno = savedErrno;
}
#endif

}  // namespace

void* AllocateOutputBlock(size_t bytes) {
    void* block = malloc(bytes);
#ifdef __linux__
    if (block) f_Populate(block, bytes);
#endif
    return block;
}
