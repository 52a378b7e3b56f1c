// The specialised steady-state loops that ResamplerProcess hands a primed resampler to,
// before its general loop. Each returns false, touching nothing, when it has no loop for
// the resampler's reader, writer, channels and cursors; otherwise it takes frames until the
// reader refuses one, leaving the output, cursors, position and history exactly as the
// general loop would, and returns true.
#pragma once

#include "wavplayer/resampler.h"

// Several output frames at a time in the best vector set in use (resampler_vector.cpp).
bool ResamplerRunVector(Resampler* r);

// Frame by frame, with a known reader and writer inlined (resampler_scalar.cpp).
bool ResamplerRunScalar(Resampler* r);
