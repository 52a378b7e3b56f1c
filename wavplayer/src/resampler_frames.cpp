// The frame readers and writers, and the two format tables through which the WAV reader
// picks them.
#include "resampler_frames.h"

#include "wavplayer/resampler.h"

// ---- Frame readers and writers ---------------------------------------------------------

int ReadMono8(SampleCursor* c, int32_t* frame) { return f_ReadMono8(c, frame); }
// Both samples are summed before their bias of 128 each comes off as 256, and 32768 is half of
// mono's 65536, so the average is exact: 255 and 128 give 127 * 32768 = 4161536.
int ReadAverage8(SampleCursor* c, int32_t* frame) { return f_ReadAverage8(c, frame); }
int ReadStereo8(SampleCursor* c, int32_t* frame) { return f_ReadStereo8(c, frame); }
int ReadMono16(SampleCursor* c, int32_t* frame) { return f_ReadMono16(c, frame); }
int ReadAverage16(SampleCursor* c, int32_t* frame) { return f_ReadAverage16(c, frame); }
int ReadStereo16(SampleCursor* c, int32_t* frame) { return f_ReadStereo16(c, frame); }
int ReadMono24(SampleCursor* c, int32_t* frame) { return f_ReadMono24(c, frame); }
// The sum of two 24-bit samples fits in 32 bits; the arithmetic shift that halves it rounds down,
// so -1 and 0 average to -1.
int ReadAverage24(SampleCursor* c, int32_t* frame) { return f_ReadAverage24(c, frame); }
int ReadStereo24(SampleCursor* c, int32_t* frame) { return f_ReadStereo24(c, frame); }
int WriteMono16(SampleCursor* c, const int32_t* frame) { return f_WriteMono16(c, frame); }
// Reads frame[0] alone and stores it twice, four bytes in all. The fit check goes by the cursor's
// stride, so the stride must be at least four.
int WriteCopy16(SampleCursor* c, const int32_t* frame) { return f_WriteCopy16(c, frame); }
int WriteStereo16(SampleCursor* c, const int32_t* frame) { return f_WriteStereo16(c, frame); }
int WriteMono32(SampleCursor* c, const int32_t* frame) { return f_WriteMono32(c, frame); }
int WriteCopy32(SampleCursor* c, const int32_t* frame) { return f_WriteCopy32(c, frame); }
int WriteStereo32(SampleCursor* c, const int32_t* frame) { return f_WriteStereo32(c, frame); }

// ---- Tables -----------------------------------------------------------------------------

namespace {

const InputFormat InputFormats[] = {
    {8, 1, ReadMono8, ReadAverage8, ReadStereo8},
    {16, 2, ReadMono16, ReadAverage16, ReadStereo16},
    {24, 3, ReadMono24, ReadAverage24, ReadStereo24},
};

// The last three depths share writers that put the 24-bit value at the top of a 4-byte word, so a
// 20-bit output also carries four bits below its 20.
const OutputFormat OutputFormats[] = {
    {16, 2, WriteMono16, WriteCopy16, WriteStereo16},
    {20, 4, WriteMono32, WriteCopy32, WriteStereo32},
    {24, 4, WriteMono32, WriteCopy32, WriteStereo32},
    {32, 4, WriteMono32, WriteCopy32, WriteStereo32},
};

}  // namespace

// A depth without a row, such as 32-bit input, gives null; otherwise the pointer is into the
// static table and stays valid.
const InputFormat* FindInputFormat(uint32_t bits) {
    for (const InputFormat& f : InputFormats)
        if (f.bits == bits) return &f;
    return nullptr;
}

const OutputFormat* FindOutputFormat(uint32_t bits) {
    for (const OutputFormat& f : OutputFormats)
        if (f.bits == bits) return &f;
    return nullptr;
}
