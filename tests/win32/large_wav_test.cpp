// m610-wav-player on WAV files over 2 GiB (sparse, so they cost no disk): the length of the
// file and the positions in it are 64-bit on every platform, so such a file loads and plays
// like a small file with the same header and samples. Runs on the POSIX build and, under
// Wine, on the Windows build, where a `long` is 32 bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "harness.h"
#include "wav_bytes.h"

namespace {

using namespace wavbytes;

constexpr uint64_t kLargeSize = 2254857216;  // 2.1 GiB
constexpr uint32_t kFrames = 4410;           // 0.1 s at 44100 frames/s, 16-bit stereo

// Writes `head` at the start and `tail` at the end of a file of `size` bytes; the bytes
// between are a hole.
void WriteSparse(const std::string& path, const std::string& head, const std::string& tail, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
    EXPECT_EQ(static_cast<ssize_t>(tail.size()),
              pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())));
    EXPECT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    EXPECT_EQ(0, close(fd));
}


e2e::Result Play(e2e::Sandbox& box, const std::string& path) {
    e2e::Run run;
    run.program = "m610-wav-player";
    run.args = {path};
    return box.run(run);
}

// The samples before 2 GiB of other chunks, and after them (read past 2 GiB).
TEST(LargeWav, LoadsAndPlaysLikeTheSmallFile) {
    e2e::Sandbox box;
    const std::string small = box.path("small.wav");
    const std::string data = DataChunk(kFrames);
    e2e::WriteFile(small, SmallFile(kFrames));
    const e2e::Result expected = Play(box, small);
    ASSERT_FALSE(expected.timedOut);
    ASSERT_NE(std::string::npos, expected.out.find("Loading " + small + "... Ok, 19996 bytes\n")) << expected.out;

    const uint64_t padding = kLargeSize - 12 - 24 - data.size() - 8;
    struct Layout {
        const char* name;
        std::string head, tail;
    };
    const Layout layouts[] = {
        {"samples first", RiffHeader(kLargeSize) + FormatChunk() + data + ChunkHeader("JUNK", padding), ""},
        {"samples last", RiffHeader(kLargeSize) + FormatChunk() + ChunkHeader("JUNK", padding), data},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string large = box.path("large.wav");
        WriteSparse(large, layout.head, layout.tail, kLargeSize);
        const e2e::Result r = Play(box, large);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(expected.exitCode, r.exitCode);
        EXPECT_EQ(e2e::ReplaceAll(expected.out, small, large), r.out);
        EXPECT_EQ(e2e::ReplaceAll(expected.err, small, large), r.err);
        unlink(large.c_str());
    }
}

}  // namespace
