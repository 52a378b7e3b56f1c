// WAV file loading: header checks, chunk walk and chunked conversion into one block.
#include "wavplayer/wavfile.h"

#include <sys/stat.h>
#include <winapi.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "wavplayer/outblock.h"
#include "wavplayer/resampler.h"

namespace {

constexpr uint32_t ChunkBytes = 131072;
constexpr uint16_t FormatPcm = 1;
constexpr uint16_t FormatExtensible = 0xFFFE;
const unsigned char PcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

const char* const ErrorTexts[] = {
    "No error",
    "Invalid parameter",
    "File not found",
    "File read error",
    "File is not in WAV format",
    "Wrong order of WAV chunks (fmt not first)",
    "File is not in uncompressed PCM format",
    "Not enough memory",
    "No sample data in file",
    "Unsupporetd number of channels in file",
    "Unsupported number of bits per sample in file",
    "Unsupported number of bits per sample in output",
    "Wrong sampling rate in file",
    "Wrong sampling rate in output",
    "Resampling buffer exhausted (internal error)",
    "Resampling failed (check sampling rates)",
};

// The bytes being loaded: an open file (fd >= 0) or a block in memory.
// Positions are 64-bit: chunk sizes come from the file and may add up past 4 GiB.
struct Source {
    int fd;
    const unsigned char* data;
    uint64_t size;  // memory only
    uint64_t pos;   // memory only
};

bool f_Read(Source& s, void* buffer, uint32_t count) {
    if (s.fd >= 0) return _read(s.fd, buffer, count) == static_cast<int>(count);
    if (s.pos > s.size || s.size - s.pos < count) return false;
    memcpy(buffer, s.data + s.pos, count);
    s.pos += count;
    return true;
}

bool f_Seek(Source& s, uint64_t position) {
    if (s.fd < 0) {
        s.pos = position;  // a read beyond the end fails
        return true;
    }
    if (position > static_cast<uint64_t>(LLONG_MAX)) return false;
    return _lseeki64(s.fd, static_cast<long long>(position), SEEK_SET) ==
           static_cast<long long>(position);
}

// Bytes from position to the end of the input; false when it cannot be told. The file's
// length is 64-bit: a `long` is 32 bits on Windows and would refuse files over 2 GiB.
bool f_Available(Source& s, uint64_t position, uint64_t* available) {
    uint64_t size = s.size;
    if (s.fd >= 0) {
        long long end = _lseeki64(s.fd, 0, SEEK_END);
        if (end < 0 || !f_Seek(s, position)) return false;
        size = static_cast<uint64_t>(end);
    }
    *available = size > position ? size - position : 0;
    return true;
}

inline uint16_t f_U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t f_U32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Everything after the file was opened. The caller closes the file.
unsigned f_Load(Source& src, int channelMode, const OutputFormat* output, uint32_t outRate,
                void** outBuffer, uint32_t* outBytes) {
    unsigned char header[24];
    if (!f_Read(src, header, 12)) return WAV_READ_ERROR;
    if (memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0) return WAV_NOT_WAV;
    const uint64_t riffEnd = static_cast<uint64_t>(f_U32(header + 4)) + 8;

    if (!f_Read(src, header, 24)) return WAV_READ_ERROR;
    if (memcmp(header, "fmt ", 4) != 0) return WAV_FMT_NOT_FIRST;
    const uint32_t formatSize = f_U32(header + 4);
    const uint16_t formatTag = f_U16(header + 8);
    const uint16_t channels = f_U16(header + 10);
    const uint32_t fileRate = f_U32(header + 12);
    const uint16_t bits = f_U16(header + 22);
    if (formatTag == FormatExtensible) {
        unsigned char extension[24];
        if (!f_Read(src, extension, 24)) return WAV_READ_ERROR;
        if (f_U16(extension) < 22 || memcmp(extension + 8, PcmSubFormat, 16) != 0)
            return WAV_NOT_PCM;
    } else if (formatTag != FormatPcm) {
        return WAV_NOT_PCM;
    }
    if (channels != 1 && channels != 2) return WAV_BAD_CHANNELS;
    const InputFormat* input = FindInputFormat(bits);
    if (!input) return WAV_BAD_FILE_BITS;
    if (fileRate == 0) return WAV_BAD_FILE_RATE;

    // Chunk walk; RIFF pads every odd-sized chunk with one byte.
    uint64_t position = 20 + static_cast<uint64_t>(formatSize) + (formatSize & 1);
    uint32_t dataSize = 0;
    for (;;) {
        if (position >= riffEnd) return WAV_NO_DATA;
        if (!f_Seek(src, position) || !f_Read(src, header, 8)) return WAV_READ_ERROR;
        dataSize = f_U32(header + 4);
        if (memcmp(header, "data", 4) == 0) break;
        position += 8 + static_cast<uint64_t>(dataSize) + (dataSize & 1);
    }
    const uint64_t dataStart = position + 8;

    const uint32_t inFrameBytes = channels * input->bytes;
    const uint32_t frames = dataSize / inFrameBytes;
    if (frames == 0) return WAV_NO_DATA;

    // A data chunk that claims more bytes than the file holds cannot be read: that is the
    // read error its first short read would give, told before the size of its output is
    // weighed (a small file declaring 4 GiB of data is unreadable, not too large).
    uint64_t remaining = static_cast<uint64_t>(frames) * inFrameBytes;
    uint64_t available = 0;
    if (!f_Available(src, dataStart, &available) || available < remaining) return WAV_READ_ERROR;

    const uint32_t outFrameBytes = (channelMode == 0 ? 1 : 2) * output->bytes;
    const uint32_t capacity = ResampledCapacity(frames, fileRate, outRate);
    if (capacity == 0 || static_cast<uint64_t>(capacity) * outFrameBytes > UINT32_MAX)
        return WAV_NO_MEMORY;

    FrameReader fetch;
    FrameWriter store;
    uint32_t resampled = 1;
    if (channels == 1) {
        fetch = input->mono;
        store = channelMode == 0 ? output->mono : output->copy;
    } else if (channelMode == 0) {
        fetch = input->average;
        store = output->mono;
    } else if (channelMode == 2) {
        fetch = input->stereo;
        store = output->stereo;
        resampled = 2;
    } else {
        fetch = input->average;
        store = output->copy;
    }
    SampleCursor in = {nullptr, 0, inFrameBytes, 0, 0};
    SampleCursor out = {nullptr, 0, outFrameBytes, 0, 0};
    Resampler resampler;
    if (!ResamplerInit(&resampler, fetch, &in, store, &out, resampled, fileRate, outRate))
        return WAV_RESAMPLE_FAILED;

    const uint32_t blockBytes = capacity * outFrameBytes;
    unsigned char* block = static_cast<unsigned char*>(AllocateOutputBlock(blockBytes));
    if (!block) return WAV_NO_MEMORY;
    out.base = block;
    out.limit = blockBytes;

    const uint32_t chunkBytes = ChunkBytes - ChunkBytes % inFrameBytes;
    unsigned char* chunk = static_cast<unsigned char*>(malloc(chunkBytes));
    if (!chunk) {
        free(block);
        return WAV_NO_MEMORY;
    }
    in.base = chunk;

    while (remaining != 0 && !out.full) {
        const uint32_t thisChunk = remaining < chunkBytes ? static_cast<uint32_t>(remaining) : chunkBytes;
        if (!f_Read(src, chunk, thisChunk)) {
            free(chunk);
            free(block);
            return WAV_READ_ERROR;
        }
        in.limit = thisChunk;
        in.offset = 0;
        ResamplerProcess(&resampler);
        remaining -= thisChunk;
    }
    ResamplerFinish(&resampler);
    free(chunk);
    if (out.full) {
        free(block);
        return WAV_BUFFER_EXHAUSTED;
    }
    *outBytes = out.offset;
    *outBuffer = block;
    return WAV_OK;
}

// Argument checks shared by both entry points; 0 when they pass.
unsigned f_CheckArguments(const void* source, int outBits, uint32_t outRate, void** outBuffer,
                          uint32_t* outBytes, const OutputFormat** output) {
    if (!source || !outBuffer || !outBytes) return WAV_INVALID_PARAMETER;
    if (outRate == 0) return WAV_BAD_OUTPUT_RATE;
    *output = outBits > 0 ? FindOutputFormat(static_cast<uint32_t>(outBits)) : nullptr;
    if (!*output) return WAV_BAD_OUTPUT_BITS;
    *outBytes = 0;
    *outBuffer = nullptr;
    return WAV_OK;
}

}  // namespace

unsigned LoadWavFile(const char* path, int channelMode, int outBits, uint32_t outRate,
                     void** outBuffer, uint32_t* outBytes) {
    const OutputFormat* output = nullptr;
    unsigned code = f_CheckArguments(path, outBits, outRate, outBuffer, outBytes, &output);
    if (code != WAV_OK) return code;
    Source src = {_open(path, _O_RDONLY | _O_BINARY), nullptr, 0, 0};
    if (src.fd < 0) return WAV_FILE_NOT_FOUND;
    // Only a plain file can be read as one: a pipe, FIFO or device (which may never end, or
    // never deliver) cannot be opened as a WAV file.
    struct _stati64 status;
    if (_fstati64(src.fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        _close(src.fd);
        return WAV_FILE_NOT_FOUND;
    }
    code = f_Load(src, channelMode, output, outRate, outBuffer, outBytes);
    _close(src.fd);
    return code;
}

unsigned LoadWavMemory(const void* data, size_t size, int channelMode, int outBits,
                       uint32_t outRate, void** outBuffer, uint32_t* outBytes) {
    const OutputFormat* output = nullptr;
    unsigned code = f_CheckArguments(data, outBits, outRate, outBuffer, outBytes, &output);
    if (code != WAV_OK) return code;
    Source src = {-1, static_cast<const unsigned char*>(data), size, 0};
    return f_Load(src, channelMode, output, outRate, outBuffer, outBytes);
}

const char* WavErrorText(unsigned code) {
    return code < sizeof(ErrorTexts) / sizeof(ErrorTexts[0]) ? ErrorTexts[code] : "Unknown error";
}
