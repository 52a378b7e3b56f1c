// The block that receives a whole converted file.
#pragma once

#include <cstddef>

// Allocates `bytes` with malloc, for the caller to release with free(). Where the system
// allows it, the block's pages are made present in one kernel call (on huge pages where
// those are offered on request), so that filling the block costs no page fault per 4 KiB
// page; elsewhere, or when those calls are missing or refused, it is a plain malloc block.
// The contents are undefined, as with malloc. Null when the memory is not available.
void* AllocateOutputBlock(size_t bytes);
