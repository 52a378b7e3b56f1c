// The bodies of the frame readers and writers, inline, so that the scalar loop and the
// vector loops' ends run them without a call; resampler_frames.cpp makes the public
// functions of them. Internal linkage for the same reason as resampler_cubic.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "wavplayer/resampler.h"

namespace {

// True when one more frame of the cursor's stride fits before its limit.
inline bool f_Fits(SampleCursor* c) {
    return c->stride <= c->limit && c->offset <= c->limit - c->stride;
}

inline const unsigned char* f_Take(SampleCursor* c) {
    const unsigned char* p = c->base + c->offset;
    c->offset += c->stride;
    return p;
}

inline int32_t f_S16(const unsigned char* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

inline int32_t f_S24(const unsigned char* p) {
    // Sign from the top byte: place the three bytes high in a 32-bit word and shift back.
    uint32_t u = (static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                 (static_cast<uint32_t>(p[2]) << 24);
    return static_cast<int32_t>(u) >> 8;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || defined(_M_IX86) || defined(_M_X64)
#define M24_LITTLE_ENDIAN 1  // the host's order is the buffers' order: store whole words
#endif

inline void f_Put16(unsigned char* p, int32_t v) {
    uint16_t u = static_cast<uint16_t>(v);
#ifdef M24_LITTLE_ENDIAN
    memcpy(p, &u, 2);
#else
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
#endif
}

inline void f_Put32(unsigned char* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
#ifdef M24_LITTLE_ENDIAN
    memcpy(p, &u, 4);
#else
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
#endif
}

// 24-bit scale to 16-bit output (arithmetic shift) and to 32-bit output (top 24 bits).
inline int32_t f_To16(int32_t v) { return v >> 8; }
inline int32_t f_To32(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 8); }

// ---- Readers ----------------------------------------------------------------------------

inline int f_ReadMono8(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (p[0] - 128) * 65536;
    return 1;
}

inline int f_ReadAverage8(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (p[0] + p[1] - 256) * 32768;
    return 1;
}

inline int f_ReadStereo8(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (p[0] - 128) * 65536;
    frame[1] = (p[1] - 128) * 65536;
    return 1;
}

// 16-bit input frames, shared by the readers and the vector loops' block decoding.
inline void f_Mono16(const unsigned char* p, int32_t* frame) { frame[0] = f_S16(p) * 256; }
inline void f_Average16(const unsigned char* p, int32_t* frame) { frame[0] = (f_S16(p) + f_S16(p + 2)) * 128; }
inline void f_Stereo16(const unsigned char* p, int32_t* frame) {
    frame[0] = f_S16(p) * 256;
    frame[1] = f_S16(p + 2) * 256;
}

inline int f_ReadMono16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    f_Mono16(f_Take(c), frame);
    return 1;
}

inline int f_ReadAverage16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    f_Average16(f_Take(c), frame);
    return 1;
}

inline int f_ReadStereo16(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    f_Stereo16(f_Take(c), frame);
    return 1;
}

inline int f_ReadMono24(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    frame[0] = f_S24(f_Take(c));
    return 1;
}

inline int f_ReadAverage24(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = (f_S24(p) + f_S24(p + 3)) >> 1;
    return 1;
}

inline int f_ReadStereo24(SampleCursor* c, int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    const unsigned char* p = f_Take(c);
    frame[0] = f_S24(p);
    frame[1] = f_S24(p + 3);
    return 1;
}

// ---- Writers ----------------------------------------------------------------------------

inline int f_WriteMono16(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put16(p, f_To16(frame[0]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteCopy16(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put16(p, f_To16(frame[0]));
    f_Put16(p + 2, f_To16(frame[0]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteStereo16(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put16(p, f_To16(frame[0]));
    f_Put16(p + 2, f_To16(frame[1]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteMono32(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put32(p, f_To32(frame[0]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteCopy32(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put32(p, f_To32(frame[0]));
    f_Put32(p + 4, f_To32(frame[0]));
    c->offset += c->stride;
    return 1;
}

inline int f_WriteStereo32(SampleCursor* c, const int32_t* frame) {
    if (!f_Fits(c)) return c->full = 1, 0;
    unsigned char* p = c->base + c->offset;
    f_Put32(p, f_To32(frame[0]));
    f_Put32(p + 4, f_To32(frame[1]));
    c->offset += c->stride;
    return 1;
}

}  // namespace
