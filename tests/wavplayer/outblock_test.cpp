// The output block: usable and released like any malloc block, and on Linux its pages are
// present before the first write wherever the kernel can populate a range in one call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wavplayer/outblock.h"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

#ifdef __linux__
// Whether this kernel populates a range on request (the call appeared in Linux 5.14).
bool f_KernelPopulates() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool ok = madvise(p, page, 23 /* MADV_POPULATE_WRITE */) == 0;
    munmap(p, page);
    return ok;
}

// Pages of [start, start + bytes) that are not resident, counted with mincore.
size_t f_MissingPages(const unsigned char* start, size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    std::vector<unsigned char> resident((end - first) / page);
    if (mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return resident.size();
    size_t missing = 0;
    for (unsigned char r : resident) missing += (r & 1) ? 0 : 1;
    return missing;
}
#endif

const size_t kLargeBytes = (48u << 20) + 4094;  // not a whole number of pages

TEST(OutputBlock, LargeBlockIsPresentBeforeItIsWritten) {
#ifdef __linux__
    if (!f_KernelPopulates()) GTEST_SKIP() << "this kernel cannot populate a range in one call (before Linux 5.14)";
    unsigned char* block = static_cast<unsigned char*>(AllocateOutputBlock(kLargeBytes));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, f_MissingPages(block, kLargeBytes));
    free(block);
#else
    GTEST_SKIP() << "page residency is checked on Linux only";
#endif
}

TEST(OutputBlock, LargeBlockIsUsableThroughout) {
    const size_t bytes = kLargeBytes;
    unsigned char* block = static_cast<unsigned char*>(AllocateOutputBlock(bytes));
    ASSERT_NE(nullptr, block);
    // Every byte belongs to the block: fill it and read it back from both ends.
    memset(block, 0xA5, bytes);
    EXPECT_EQ(0xA5, block[0]);
    EXPECT_EQ(0xA5, block[bytes - 1]);
    free(block);
}

TEST(OutputBlock, SmallBlocksAreOrdinaryMallocBlocks) {
    for (size_t bytes : {size_t{0}, size_t{1}, size_t{4096}, size_t{(1u << 20) - 1}, size_t{(1u << 20) + 1}}) {
        unsigned char* block = static_cast<unsigned char*>(AllocateOutputBlock(bytes));
        if (bytes == 0) {
            free(block);  // null or a unique pointer, as malloc(0) gives
            continue;
        }
        ASSERT_NE(nullptr, block) << bytes;
        memset(block, 0x3C, bytes);
        EXPECT_EQ(0x3C, block[bytes - 1]);
        free(block);
    }
}

}  // namespace
