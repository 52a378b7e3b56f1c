// LoadWavFile: the checks and their order, the chunk walk (including sizes that would wrap
// in 32 bits), the conversions, and files written by sox.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "wavplayer/wavfile.h"
#include "test_util.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The shared WAV builders (test_util.h) on byte vectors: a chunk (header, payload, pad byte;
// `declared` overrides the size field), a format chunk's payload, and "RIFF" size "WAVE" with
// the chunks (`riffSize` overrides the size field).
Bytes Chunk(const char* id, const Bytes& payload, int64_t declared = -1) { return e2e::WavChunk(id, payload, declared); }
Bytes Format(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t extSize = 22,
             const unsigned char* guid = e2e::kWavPcmGuid) {
    return e2e::WavFormat<Bytes>(tag, channels, rate, bits, extSize, guid);
}
Bytes Riff(const std::vector<Bytes>& chunks, int64_t riffSize = -1) { return e2e::WavRiff(chunks, riffSize); }

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Pcm16(const std::vector<int16_t>& samples) {
    Bytes b;
    for (int16_t s : samples) e2e::PutLe16(b, static_cast<uint16_t>(s));
    return b;
}

std::vector<int16_t> AsInt16(const void* data, uint32_t bytes) {
    std::vector<int16_t> v(bytes / 2);
    if (!v.empty()) memcpy(v.data(), data, v.size() * 2);
    return v;
}

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

class WavFileTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = e2e::MakeTempDir("wavfile_test");
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }
    std::string Write(const Bytes& bytes, const std::string& name = "t.wav") {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    struct Loaded {
        unsigned code;
        std::vector<int16_t> samples;
        uint32_t bytes;
    };
    // Loads with 16-bit output and checks that nothing is held after a failure.
    Loaded Load(const Bytes& file, int mode = 2, uint32_t rate = 50000) {
        std::string path = Write(file);
        size_t fds = OpenDescriptors();
        void* buffer = reinterpret_cast<void*>(1);
        uint32_t bytes = 12345;
        Loaded l;
        l.code = LoadWavFile(path.c_str(), mode, 16, rate, &buffer, &bytes);
        l.bytes = bytes;
        EXPECT_EQ(fds, OpenDescriptors()) << "the file stays open";
        if (l.code == WAV_OK) {
            EXPECT_NE(nullptr, buffer);
            l.samples = AsInt16(buffer, bytes);
            free(buffer);
        } else {
            EXPECT_EQ(nullptr, buffer);
            EXPECT_EQ(0u, bytes);
        }
        return l;
    }
    std::string dir_;
};

// ---- Malformed files, one code each --------------------------------------------------------

TEST_F(WavFileTest, MalformedFilesGiveTheirCode) {
    const Bytes fmt16s = Chunk("fmt ", Format(1, 2, 50000, 16));
    const Bytes data4 = Chunk("data", Pcm16({1, 2, 3, 4}));
    const Bytes good = Riff({fmt16s, data4});
    Bytes notRiff = good;
    notRiff[3] = 'X';
    Bytes notWave = good;
    notWave[11] = 'X';
    const unsigned char otherGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    Bytes extShort = Riff({Chunk("fmt ", Format(0xFFFE, 2, 50000, 16))});
    extShort.resize(12 + 24 + 10);
    struct Case {
        const char* name;
        Bytes file;
        unsigned code;
    };
    const Case cases[] = {
        {"empty file", {}, WAV_READ_ERROR},
        {"RIFF header only", Bytes(good.begin(), good.begin() + 12), WAV_READ_ERROR},
        {"format chunk cut short", Bytes(good.begin(), good.begin() + 30), WAV_READ_ERROR},
        {"not RIFF", notRiff, WAV_NOT_WAV},
        {"not WAVE", notWave, WAV_NOT_WAV},
        {"LIST before fmt", Riff({Chunk("LIST", Bytes(4, 'x')), fmt16s, data4}), WAV_FMT_NOT_FIRST},
        {"data before fmt", Riff({data4, fmt16s}), WAV_FMT_NOT_FIRST},
        {"float samples", Riff({Chunk("fmt ", Format(3, 2, 50000, 32)), data4}), WAV_NOT_PCM},
        {"compressed", Riff({Chunk("fmt ", Format(2, 1, 50000, 4)), data4}), WAV_NOT_PCM},
        {"extensible, other sub-format", Riff({Chunk("fmt ", Format(0xFFFE, 2, 50000, 16, 22, otherGuid)), data4}), WAV_NOT_PCM},
        {"extensible, extension size 21", Riff({Chunk("fmt ", Format(0xFFFE, 2, 50000, 16, 21)), data4}), WAV_NOT_PCM},
        {"extensible, extension cut short", extShort, WAV_READ_ERROR},
        {"three channels", Riff({Chunk("fmt ", Format(1, 3, 50000, 16)), data4}), WAV_BAD_CHANNELS},
        {"no channels", Riff({Chunk("fmt ", Format(1, 0, 50000, 16)), data4}), WAV_BAD_CHANNELS},
        {"three channels of 32 bits", Riff({Chunk("fmt ", Format(1, 3, 50000, 32)), data4}), WAV_BAD_CHANNELS},
        {"32-bit samples", Riff({Chunk("fmt ", Format(1, 2, 50000, 32)), data4}), WAV_BAD_FILE_BITS},
        {"12-bit samples", Riff({Chunk("fmt ", Format(1, 1, 50000, 12)), data4}), WAV_BAD_FILE_BITS},
        {"32-bit samples at rate 0", Riff({Chunk("fmt ", Format(1, 2, 0, 32)), data4}), WAV_BAD_FILE_BITS},
        {"sample rate 0", Riff({Chunk("fmt ", Format(1, 2, 0, 16)), data4}), WAV_BAD_FILE_RATE},
        {"no data chunk", Riff({fmt16s, Chunk("LIST", Bytes(10, 'x'))}), WAV_NO_DATA},
        {"RIFF ends before data", Concat(Riff({fmt16s, Chunk("LIST", Bytes(10, 'x'))}), data4), WAV_NO_DATA},
        {"data smaller than a frame", Riff({fmt16s, Chunk("data", Bytes(3, 0))}), WAV_NO_DATA},
        {"empty data", Riff({fmt16s, Chunk("data", {})}), WAV_NO_DATA},
        {"data larger than the file", Riff({fmt16s, Chunk("data", Pcm16({1, 2, 3, 4}), 400)}), WAV_READ_ERROR},
        {"chunk header cut short", Concat(Riff({fmt16s}, 100), Bytes{'L', 'I', 'S'}), WAV_READ_ERROR},
        {"ratio 125", Riff({Chunk("fmt ", Format(1, 2, 400, 16)), data4}), WAV_RESAMPLE_FAILED},
        // A data chunk declaring 4 GiB in a small file: unreadable, however large its output
        // would be (0x3FFFFFFF frames need 2^32 output bytes).
        {"4 GiB of data declared in a small file", Riff({fmt16s, Chunk("data", Pcm16({1, 2, 3, 4}), 0xFFFFFFFF)}), WAV_READ_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, Load(c.file).code);
    }
}

// Positions and sizes from the file must not wrap: each of these would, in 32 bits, loop
// on one chunk, land inside a chunk's payload or read past the file.
TEST_F(WavFileTest, HostileSizesEndInTheirCode) {
    const Bytes fmt = Chunk("fmt ", Format(1, 2, 50000, 16));
    // A chunk at offset 36 whose size brings a 32-bit position back to 36.
    Bytes loop = Riff({fmt, Chunk("junk", Bytes(8, 0), 0xFFFFFFF8)}, 0xFFFFFFFF);
    // A chunk whose size brings a 32-bit position back to a "data" header planted in the
    // payload of the chunk before it (at offset 44).
    Bytes planted;
    e2e::PutId(planted, "data");
    e2e::PutLe32(planted, 4);
    e2e::PutLe32(planted, 0x01020304);
    e2e::PutLe32(planted, 0);
    Bytes landing = Riff({fmt, Chunk("junk", planted), Chunk("skip", Bytes(8, 0), 0xFFFFFFE8)}, 0xFFFFFFFF);
    // A format chunk size whose padded end wraps to the start of the format fields.
    Bytes fmtWrap = Riff({Chunk("fmt ", Format(1, 2, 50000, 16), 0xFFFFFFFF), Chunk("data", Pcm16({1, 2}))},
                         0xFFFFFFFF);
    // A chunk that jumps far past the end of the file, inside the declared RIFF size.
    Bytes farJump = Riff({fmt, Chunk("junk", Bytes(2, 0), 0x7FFFFFF0)}, 0xFFFFFFFF);
    // A data size of almost 4 GiB in a tiny file, 8-bit mono downsampled by 8 (its output
    // block would fit 32 bits): refused as unreadable, without reserving the block.
    Bytes hugeData = Riff({Chunk("fmt ", Format(1, 1, 400000, 8)), Chunk("data", Bytes(16, 0x80), 0xFFFFFFFF)});
    // RIFF size near the top: its end lies past 4 GiB; a data chunk inside is still found.
    Bytes bigRiff = Riff({fmt, Chunk("LIST", Bytes(3, 'x')), Chunk("data", Pcm16({5, 6}))}, 0xFFFFFFFE);

    EXPECT_EQ(WAV_NO_DATA, Load(loop).code);
    EXPECT_EQ(WAV_NO_DATA, Load(landing).code);
    EXPECT_EQ(WAV_NO_DATA, Load(fmtWrap).code);
    EXPECT_EQ(WAV_READ_ERROR, Load(farJump).code);
    EXPECT_EQ(WAV_READ_ERROR, Load(hugeData, 2, 50000).code);
    Loaded l = Load(bigRiff);
    EXPECT_EQ(WAV_OK, l.code);
    EXPECT_EQ(0u, l.bytes);  // one frame: nothing to interpolate
}

TEST_F(WavFileTest, ArgumentChecksComeFirstAndLeaveOutputsAlone) {
    std::string path = Write(Riff({Chunk("fmt ", Format(1, 2, 50000, 16)), Chunk("data", Pcm16({1, 2, 3, 4}))}));
    void* buffer = reinterpret_cast<void*>(1);
    uint32_t bytes = 7;
    EXPECT_EQ(WAV_INVALID_PARAMETER, LoadWavFile(nullptr, 2, 16, 0, &buffer, &bytes));
    EXPECT_EQ(WAV_INVALID_PARAMETER, LoadWavFile(path.c_str(), 2, 16, 50000, nullptr, &bytes));
    EXPECT_EQ(WAV_INVALID_PARAMETER, LoadWavFile(path.c_str(), 2, 16, 50000, &buffer, nullptr));
    EXPECT_EQ(WAV_BAD_OUTPUT_RATE, LoadWavFile(path.c_str(), 2, 8, 0, &buffer, &bytes));
    for (int bits : {0, 8, 17, 31, 64, -16})
        EXPECT_EQ(WAV_BAD_OUTPUT_BITS, LoadWavFile(path.c_str(), 2, bits, 50000, &buffer, &bytes)) << bits;
    EXPECT_EQ(reinterpret_cast<void*>(1), buffer);
    EXPECT_EQ(7u, bytes);
    EXPECT_EQ(WAV_FILE_NOT_FOUND, LoadWavFile((dir_ + "/missing.wav").c_str(), 2, 16, 50000, &buffer, &bytes));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(0u, bytes);
}

TEST(WavErrorText, TextsByCode) {
    EXPECT_STREQ("No error", WavErrorText(0));
    EXPECT_STREQ("File is not in WAV format", WavErrorText(4));
    EXPECT_STREQ("Wrong order of WAV chunks (fmt not first)", WavErrorText(5));
    EXPECT_STREQ("Unsupporetd number of channels in file", WavErrorText(9));
    EXPECT_STREQ("Resampling failed (check sampling rates)", WavErrorText(15));
    EXPECT_STREQ("Unknown error", WavErrorText(16));
    EXPECT_STREQ("Unknown error", WavErrorText(0xFFFFFFFFu));
}

// ---- Conversions ------------------------------------------------------------------------------

TEST_F(WavFileTest, ChunkWalkSkipsOtherChunksAndPadBytes) {
    std::mt19937 rng(5);
    std::vector<int16_t> samples(2 * 300);
    for (int16_t& s : samples) s = static_cast<int16_t>(rng());
    Bytes data = Pcm16(samples);
    data.push_back(0x11);  // a trailing partial frame is ignored
    Bytes file = Riff({Chunk("fmt ", Format(1, 2, 50000, 16)), Chunk("LIST", Bytes(26, 'i')),
                       Chunk("odd ", Bytes(5, 'o')), Chunk("data", data), Chunk("tail", Bytes(4, 't'))});
    Loaded l = Load(file);
    ASSERT_EQ(WAV_OK, l.code);
    EXPECT_EQ(samples, l.samples);  // equal rates: frame for frame

    // A format chunk of odd size (17 bytes) is followed by its pad byte.
    Bytes fmt17 = Format(1, 2, 50000, 16);
    fmt17.push_back(0);
    Loaded odd = Load(Riff({Chunk("fmt ", fmt17), Chunk("data", data)}));
    ASSERT_EQ(WAV_OK, odd.code);
    EXPECT_EQ(samples, odd.samples);

    // The extensible header with the PCM sub-format loads like the plain one.
    Loaded ext = Load(Riff({Chunk("fmt ", Format(0xFFFE, 2, 50000, 16)), Chunk("fact", Bytes(4, 0)), Chunk("data", data)}));
    ASSERT_EQ(WAV_OK, ext.code);
    EXPECT_EQ(samples, ext.samples);
}

TEST_F(WavFileTest, SampleFormatsAndChannelModes) {
    struct Case {
        const char* name;
        uint32_t channels, bits;
        Bytes data;
        int mode;
        std::vector<int16_t> expected;
    };
    const Case cases[] = {
        {"8-bit mono copied to both", 1, 8, {0, 128, 255}, 2, {-32768, -32768, 0, 0, 32512, 32512}},
        {"8-bit stereo", 2, 8, {0, 255, 129, 127}, 2, {-32768, 32512, 256, -256}},
        {"16-bit mono copied to both", 1, 16, Pcm16({-32768, 32767, -1}), 2, {-32768, -32768, 32767, 32767, -1, -1}},
        {"16-bit stereo averaged (mode 0)", 2, 16, Pcm16({-32768, 32767, 3, 4, -3, -4}), 0, {-1, 3, -4}},
        {"16-bit stereo averaged to both (mode 1)", 2, 16, Pcm16({100, 300, -5, 0}), 1, {200, 200, -3, -3}},
        {"16-bit stereo, mode 7 acts as 1", 2, 16, Pcm16({100, 300, -5, 0}), 7, {200, 200, -3, -3}},
        {"16-bit mono, mode 0", 1, 16, Pcm16({-7, 9}), 0, {-7, 9}},
        {"24-bit stereo keeps the top 16 bits", 2, 24, {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, 2,
         {0x1234, -1, -32768, 32767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(Riff({Chunk("fmt ", Format(1, c.channels, 50000, c.bits)), Chunk("data", c.data)}), c.mode);
        ASSERT_EQ(WAV_OK, l.code);
        EXPECT_EQ(c.expected, l.samples);
    }
}

TEST_F(WavFileTest, WideOutputCarriesTheSignalInTheTop24Bits) {
    std::string path = Write(Riff({Chunk("fmt ", Format(1, 1, 50000, 16)), Chunk("data", Pcm16({-2, 0x1234}))}));
    for (int bits : {20, 24, 32}) {
        void* buffer = nullptr;
        uint32_t bytes = 0;
        ASSERT_EQ(WAV_OK, LoadWavFile(path.c_str(), 2, bits, 50000, &buffer, &bytes));
        ASSERT_EQ(16u, bytes);
        std::vector<int32_t> v(4);
        memcpy(v.data(), buffer, 16);
        free(buffer);
        EXPECT_EQ((std::vector<int32_t>{-2 * 65536, -2 * 65536, 0x12340000, 0x12340000}), v) << bits;
    }
}

TEST_F(WavFileTest, FrameCountsFollowTheRates) {
    // One second at 44100 Hz: 49999 frames at 50000 Hz, 199996 bytes.
    Loaded second = Load(Riff({Chunk("fmt ", Format(1, 2, 44100, 16)), Chunk("data", Bytes(44100 * 4, 0))}));
    ASSERT_EQ(WAV_OK, second.code);
    EXPECT_EQ(199996u, second.bytes);
    // 8000 Hz is within the ratio limit: 800 frames give floor(799 * 50000 / 8000) + 1 = 4994
    // frames, 19976 bytes.
    Loaded slow = Load(Riff({Chunk("fmt ", Format(1, 1, 8000, 8)), Chunk("data", Bytes(800, 0x90))}));
    ASSERT_EQ(WAV_OK, slow.code);
    EXPECT_EQ(19976u, slow.bytes);
    // Exactly one frame: loads, nothing produced.
    Loaded one = Load(Riff({Chunk("fmt ", Format(1, 2, 44100, 16)), Chunk("data", Pcm16({1, 2}))}));
    EXPECT_EQ(WAV_OK, one.code);
    EXPECT_EQ(0u, one.bytes);
}

TEST_F(WavFileTest, MemoryImageLoadsLikeTheFile) {
    Bytes file = Riff({Chunk("fmt ", Format(1, 2, 44100, 16)), Chunk("data", Pcm16({1, 2, 300, -400, 5, 6, -7000, 8}))});
    Loaded fromFile = Load(file);
    void* buffer = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(WAV_OK, LoadWavMemory(file.data(), file.size(), 2, 16, 50000, &buffer, &bytes));
    EXPECT_EQ(fromFile.samples, AsInt16(buffer, bytes));
    free(buffer);
    file.resize(file.size() - 1);
    EXPECT_EQ(WAV_READ_ERROR, LoadWavMemory(file.data(), file.size(), 2, 16, 50000, &buffer, &bytes));
    EXPECT_EQ(nullptr, buffer);
}

TEST_F(WavFileTest, HugeDataDeclaredInASmallFileIsAReadError) {
    // 444 bytes: headers and 400 bytes of 44.1 kHz 16-bit stereo, the data chunk declaring
    // 0xFFFFFFFF bytes.
    Bytes file = Riff({Chunk("fmt ", Format(1, 2, 44100, 16)), Chunk("data", Bytes(400, 0x11), 0xFFFFFFFF)});
    ASSERT_EQ(444u, file.size());
    EXPECT_EQ(WAV_READ_ERROR, Load(file).code);
    void* buffer = nullptr;
    uint32_t bytes = 0;
    EXPECT_EQ(WAV_READ_ERROR, LoadWavMemory(file.data(), file.size(), 2, 16, 50000, &buffer, &bytes));
}

TEST_F(WavFileTest, OutputBeyond32BitsIsNotEnoughMemory) {
    // The file does hold the 4 GiB it declares (sparse: nothing is written), but its output
    // at 50 kHz would need more than 2^32 bytes.
    Bytes head = Riff({Chunk("fmt ", Format(1, 2, 44100, 16)), Chunk("data", {}, 0xFFFFFFFF)}, 0xFFFFFFFF);
    std::string path = Write(head);
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(head.size()) + 0xFFFFFFFFLL));
    void* buffer = reinterpret_cast<void*>(1);
    uint32_t bytes = 1;
    EXPECT_EQ(WAV_NO_MEMORY, LoadWavFile(path.c_str(), 2, 16, 50000, &buffer, &bytes));
    EXPECT_EQ(nullptr, buffer);
}

TEST_F(WavFileTest, OnlyAPlainFileIsOpened) {
    // A FIFO nobody writes: refused at once, where an open for reading would wait for a writer
    // for good. Should the load wait regardless, a writer comes after the time-out and leaves
    // without writing, so the test ends.
    std::string fifo = dir_ + "/fifo.wav";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    void* buffer = nullptr;
    uint32_t bytes = 0;
    auto load = std::async(std::launch::async, [&] { return LoadWavFile(fifo.c_str(), 2, 16, 50000, &buffer, &bytes); });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "LoadWavFile waits for a writer";
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
    }
    EXPECT_EQ(WAV_FILE_NOT_FOUND, load.get());
    EXPECT_EQ(nullptr, buffer);
    // A device: /dev/zero reads for ever, a terminal may never deliver.
    size_t fds = OpenDescriptors();
    EXPECT_EQ(WAV_FILE_NOT_FOUND, LoadWavFile("/dev/zero", 2, 16, 50000, &buffer, &bytes));
    EXPECT_EQ(fds, OpenDescriptors()) << "the device stays open";
}

// ---- Files written by sox ------------------------------------------------------------------------

bool HaveSox() { return system("sox --version >/dev/null 2>&1") == 0; }

TEST_F(WavFileTest, FilesWrittenBySox) {
    if (!HaveSox()) GTEST_SKIP() << "sox is not installed (scripts/deps.sh installs it)";
    struct Case {
        uint32_t bits, channels, rate;
        const char* type;  // "wav": sox's choice (extensible above 16 bits); "wavpcm": plain
    };
    const Case cases[] = {
        {8, 1, 8000, "wav"},     {8, 2, 22050, "wav"},    {16, 1, 11025, "wav"},
        {16, 2, 44100, "wav"},   {16, 2, 48000, "wav"},   {24, 1, 96000, "wav"},
        {24, 2, 44100, "wav"},   {24, 2, 44100, "wavpcm"}, {8, 2, 50000, "wav"},
        {16, 1, 50000, "wav"},   {24, 2, 50000, "wav"},   {24, 1, 50000, "wavpcm"},
    };
    for (const Case& c : cases) {
        std::string name = dir_ + "/s" + std::to_string(c.bits) + "_" + std::to_string(c.channels) + "_" +
                           std::to_string(c.rate) + c.type;
        SCOPED_TRACE(name);
        std::string command = "sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                              " -b " + std::to_string(c.bits) + " -t " + c.type + " " + name +
                              ".wav synth 0.3 whitenoise vol 0.9 2>/dev/null && sox " + name + ".wav -t raw " +
                              name + ".raw";
        ASSERT_EQ(0, system(command.c_str()));
        std::ifstream rawFile(name + ".raw", std::ios::binary);
        Bytes raw((std::istreambuf_iterator<char>(rawFile)), std::istreambuf_iterator<char>());
        const uint32_t frameBytes = c.bits / 8 * c.channels;
        const uint64_t n = raw.size() / frameBytes;
        ASSERT_GT(n, 1000u);

        void* buffer = nullptr;
        uint32_t bytes = 0;
        ASSERT_EQ(WAV_OK, LoadWavFile((name + ".wav").c_str(), 2, 16, 50000, &buffer, &bytes));
        // Output frames at every 50000th of a second up to the last input frame, counted in
        // exact fractions: floor((n - 1) * 50000 / rate) + 1.
        EXPECT_EQ(4 * ((n - 1) * 50000 / c.rate + 1), bytes);
        if (c.rate == 50000) {
            // Equal rates: every sample of sox's raw data, at 16 bits, on both channels.
            std::vector<int16_t> expected;
            for (uint64_t f = 0; f < n; ++f) {
                for (uint32_t ch = 0; ch < 2; ++ch) {
                    const unsigned char* p = raw.data() + f * frameBytes + (c.channels == 2 ? ch : 0) * (c.bits / 8);
                    int32_t v = c.bits == 8 ? (p[0] - 128) * 256
                                : c.bits == 16 ? static_cast<int16_t>(p[0] | (p[1] << 8))
                                               : static_cast<int16_t>(p[1] | (p[2] << 8));
                    expected.push_back(static_cast<int16_t>(v));
                }
            }
            EXPECT_EQ(expected, AsInt16(buffer, bytes));
        }
        free(buffer);
    }
}

}  // namespace
