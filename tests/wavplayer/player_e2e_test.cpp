// m610-wav-player end to end against the simulated module: what reaches the DAC, the
// module search, keys, and every failure's message, exit status and clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "wavplayer/wavfile.h"

namespace {

using e2e::EndsWith;
using e2e::FindLine;

// The tests run the player as a separate program in a sandbox, feed it a file, a simulator
// configuration and timed key presses, and judge the finished run by exit code, both output
// streams, the trace of library calls and the simulator's final report. Audio is checked by
// turning the expected and the captured frames into byte strings and comparing those. Trace checks
// rest on order: parameters are written before START_DAC, data follows it, and STOP_DAC comes
// before CloseModule. Searches for STOP_DAC begin at START_DAC, because the player also stops the
// DAC once during set-up. ExpectClosedAndReleased holds the clean-up rule shared by successful and
// failing runs.
constexpr const char* Player = "m610-wav-player";


// A PCM WAV file of pseudo-random samples (about half of full scale), optionally with the
// extensible header.
std::string MakeWav(uint32_t bits, uint32_t channels, uint32_t rate, uint32_t frames, bool extensible = false) {
    // The sample width must be 8, 16 or 24 bits: the shift by 24 - bits below would wrap to a huge
    // count for anything wider.
    const uint32_t bytesPerSample = bits / 8;
    std::string data;
    // The seed depends on the format alone, so equal arguments give identical files on every run,
    // and a shorter file holds the opening samples of a longer one in the same format.
    uint32_t seed = 2024 + bits + channels + rate;
    // Samples are interleaved and each takes its own step of the generator, so left and right
    // differ in a stereo file and swapped channels would show up in a comparison.
    for (uint32_t i = 0; i < frames * channels; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // seed >> 9 leaves 23 bits, 0 to 8388607; subtracting 4194304 centres that on zero, giving
        // -4194304 to 4194303.
        int32_t v = static_cast<int32_t>(seed >> 9) - (1 << 22);  // 24-bit, half scale
        if (bits == 8) {
            // 8-bit WAV samples are unsigned with silence at 128: v >> 16 lies in -64 to 63, so
            // the stored bytes run from 64 to 191.
            data += static_cast<char>((v >> 16) + 128);
        } else {
            // Keeps the top bits of the 24-bit value: 16-bit output drops the low 8 bits, 24-bit
            // output drops none. The shift is done unsigned, which is harmless for negative
            // samples because only the low bytes, written lowest first as WAV requires, are used.
            uint32_t u = static_cast<uint32_t>(v) >> (24 - bits);
            for (uint32_t b = 0; b < bytesPerSample; ++b) data += static_cast<char>((u >> (8 * b)) & 0xFF);
        }
    }
    return e2e::PcmWav(channels, rate, bits, data, extensible);
}

// The frames the player should send: the file converted in-process.
std::string Converted(const std::string& path) {
    // Comparing with this result shows that playback delivers LoadWavFile's output unchanged; it
    // does not show that the conversion itself is right. The target is 2 channels of 16 bits at
    // 50000 Hz, or 4 bytes a frame.
    void* buffer = nullptr;
    uint32_t bytes = 0;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(WAV_OK, LoadWavFile(path.c_str(), 2, 16, 50000, &buffer, &bytes));
    std::string s(static_cast<const char*>(buffer), bytes);
    free(buffer);
    return s;
}

// The sample data of the simulator's DAC capture.
std::string CapturedFrames(const std::string& path) {
    const e2e::DacCapture c = e2e::ReadDacCapture(path);
    EXPECT_TRUE(c.ok) << "no data chunk in " << path;
    // Each captured sample is 16 bits wide, hence two bytes per element; the result can be
    // compared directly with what Converted returns.
    return std::string(reinterpret_cast<const char*>(c.samples.data()), c.samples.size() * 2);
}

// The selected module was closed, then the interface released, each once, at the very end.
void ExpectClosedAndReleased(const e2e::Result& r) {
    // Guards the size() - 2 index below, which would wrap on a shorter trace. A failed ASSERT
    // leaves only this helper; the calling test carries on.
    ASSERT_GE(r.trace.size(), 2u);
    EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
    // A search may open and close several modules before it settles on one, so closes are counted
    // only from the last OpenModule on. With three modules tried, the whole trace has three
    // CloseModule lines but this range must have one.
    size_t lastOpen = 0;
    for (size_t i = 0; i < r.trace.size(); ++i)
        if (r.trace[i].rfind("OpenModule(", 0) == 0) lastOpen = i;
    EXPECT_EQ(1u, e2e::CountLines(std::vector<std::string>(r.trace.begin() + lastOpen, r.trace.end()), "CloseModule("));
    // rfind with position 0 tests for a prefix: it gives 0 only when the line starts with
    // CloseModule. The last line is the release, so the close must be the one before it.
    EXPECT_EQ(0u, r.trace[r.trace.size() - 2].rfind("CloseModule(", 0)) << r.trace[r.trace.size() - 2];
}


// trace_io stands above the [[module]] header because in TOML a key after a header belongs to that
// table. The capture name is relative, and the tests read the file back from the sandbox
// directory.
const char* const CaptureConfig = "trace_io = true\n[[module]]\nslot = 0\ncapture_dac = \"dac.wav\"\n";

// The player on one file, with a simulator configuration (empty: the default module).
e2e::Run PlayerRun(const std::string& wav, const std::string& config = "") {
    // Keys and the time limit are left for the individual test to set before it passes the run to
    // the sandbox.
    e2e::Run run;
    run.program = Player;
    run.args = {wav};
    run.config = config;
    return run;
}

// 1.5 s at 44100 Hz: 66150 frames in, 74999 frames out, 299996 bytes padded to 300032,
// sent as 131072 + 131072 + 37888 bytes. Keys other than Escape change nothing.
TEST(PlayerE2E, DacOutputIsTheConvertedFileFrameForFrame) {
    e2e::Sandbox box;
    const std::string wav = box.path("tone.wav");
    e2e::WriteFile(wav, MakeWav(16, 2, 44100, 66150));
    const std::string expected = Converted(wav);
    // The frame count, parameter block and request sizes expected below are all worked out from
    // this length, so the test stops here if the conversion yields another one.
    ASSERT_EQ(299996u, expected.size());

    e2e::Run run = PlayerRun(wav, CaptureConfig);
    // Each entry is a text to wait for, a delay in milliseconds and the keys to type. Even added
    // together the delays are 600 ms, well inside the 1.5 s of sound, so the keys arrive during
    // playback.
    run.keys = {{"Playing...", 100, "a"}, {"", 300, " "}, {"", 200, "q"}};
    e2e::Result r = box.run(run);

    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_NE(std::string::npos, r.out.find("Found M24-610 S/N 610A0001 in slot 0\nFirmware version 3.10\n"));
    EXPECT_NE(std::string::npos, r.out.find("Loading " + wav + "... Ok, 299996 bytes\nPress [Esc] to abort playing.\n"));
    EXPECT_TRUE(EndsWith(r.out, "\rPlaying... (100%)\nDone.")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("underruns"));

    // The last request carries 300032 - 299996 = 36 bytes of padding. Equal sizes here show that
    // none of it is played: the DAC ends at the frame count given in its parameter block.
    const std::string captured = CapturedFrames(box.path("dac.wav"));
    EXPECT_EQ(expected.size(), captured.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints one sentence and not two binary
    // strings of about 300 KB each.
    EXPECT_TRUE(expected == captured) << "the DAC output differs from the converted file";
    EXPECT_EQ("74999", r.report["dac_frames"]);
    EXPECT_EQ("0", r.report["dac_underruns"]);
    EXPECT_EQ("0", r.report["dac_running"]);
    EXPECT_EQ("0", r.report["module_open"]);

    // DacParamBlock: divider 3, mode 0, flags 1, 74999 frames (0x124F7), block 4096, zero codes 0.
    EXPECT_EQ(1u, e2e::CountLines(r.trace, "WriteModuleMemory(count=16, address=0x0160, data=03000001F7240100001000000000"
                                           "0000)"));
    // In the parameter block above, the bytes F7 24 01 00 are the frame count, lowest byte first:
    // 0x000124F7 = 65536 + 9463 = 74999. The block has to reach the module before START_DAC.
    const size_t start = FindLine(r.trace, "START_DAC(");
    EXPECT_LT(FindLine(r.trace, "WriteModuleMemory("), start);
    std::vector<std::string> writes;
    for (const std::string& line : r.trace)
        if (line.rfind("WriteFile(", 0) == 0) writes.push_back(line.substr(0, line.find(')')));
    // Each line was cut at its closing parenthesis, so this checks the number, order and sizes of
    // the requests but not the results they returned.
    EXPECT_EQ((std::vector<std::string>{"WriteFile(bytes=131072", "WriteFile(bytes=131072", "WriteFile(bytes=37888"}), writes);
    EXPECT_GT(FindLine(r.trace, "WriteFile("), start);
    EXPECT_LT(FindLine(r.trace, "STOP_DAC(", start), FindLine(r.trace, "CloseModule("));
    ExpectClosedAndReleased(r);
}

// Whatever the input format, the capture must equal the 16-bit stereo conversion. A fresh sandbox
// for each case keeps one case's capture from being read as another's.
TEST(PlayerE2E, MonoAndOtherWidthsPlayAtSixteenBits) {
    struct Case {
        const char* name;
        uint32_t bits, channels, rate, frames;
        bool extensible;
    };
    const Case cases[] = {
        {"8-bit mono, 22050 Hz", 8, 1, 22050, 6000, false},
        {"24-bit stereo, 48000 Hz, extensible", 24, 2, 48000, 9000, true},
        {"16-bit mono, 50000 Hz", 16, 1, 50000, 7000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox box;
        const std::string wav = box.path("in.wav");
        e2e::WriteFile(wav, MakeWav(c.bits, c.channels, c.rate, c.frames, c.extensible));
        const std::string expected = Converted(wav);
        e2e::Run run = PlayerRun(wav, CaptureConfig);
        e2e::Result r = box.run(run);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(EndsWith(r.out, "\nDone.")) << r.out;
        const std::string captured = CapturedFrames(box.path("dac.wav"));
        EXPECT_TRUE(expected == captured) << expected.size() << " bytes expected, " << captured.size() << " captured";
        // A check that does not depend on Converted: for a mono source both 16-bit halves of every
        // 4-byte frame must match, at offsets i and i + 2.
        if (c.channels == 1) {
            for (size_t i = 0; i + 4 <= captured.size(); i += 4)
                ASSERT_EQ(0, memcmp(captured.data() + i, captured.data() + i + 2, 2)) << "frame " << i / 4;
        }
    }
}

// Slot 0: firmware 3.9; slot 1: no DAC; slot 2: firmware 3.10 with a DAC.
TEST(PlayerE2E, SearchSkipsOldFirmwareAndModulesWithoutDac) {
    // Minor versions compare as whole numbers: 3.9 is shown as 3.09 and ranks below 3.10, though
    // as a decimal fraction it would rank above.
    e2e::Sandbox box;
    const std::string wav = box.path("short.wav");
    e2e::WriteFile(wav, MakeWav(16, 2, 50000, 2000));
    e2e::Run run = PlayerRun(wav,
                             "[[module]]\nslot = 0\nserial = \"OLD39\"\nfirmware = \"3.9\"\n"
                             "[[module]]\nslot = 1\nserial = \"NODAC\"\ndac = false\n"
                             "[[module]]\nslot = 2\nserial = \"GOOD310\"\nfirmware = \"3.10\"\n");
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("Found M24-610 S/N OLD39 in slot 0\nFirmware version 3.09\n"
                         "Unsupported firmware version (need 3.10+), device skipped.\n"
                         "Found M24-610 S/N NODAC in slot 1\nFirmware version 3.10\n"
                         "Found M24-610 S/N GOOD310 in slot 2\nFirmware version 3.10\nLoading "))
        << r.out;
    // An exact match, so the notice about old firmware must appear on standard output only, while
    // the missing DAC is reported on standard error.
    EXPECT_EQ("DAC not installed, cannot use this device.\n", r.err);
    EXPECT_TRUE(EndsWith(r.out, "\nDone.")) << r.out;
    EXPECT_EQ("2", r.report["slot"]);
    EXPECT_EQ("2000", r.report["dac_frames"]);
    // Three opens and not 127: the search ends at the first usable module. The two rejected
    // modules and the selected one are each closed, which makes three closes as well.
    EXPECT_EQ(3u, e2e::CountLines(r.trace, "OpenModule("));
    EXPECT_EQ(3u, e2e::CountLines(r.trace, "CloseModule("));
    ExpectClosedAndReleased(r);
}

// A module whose description or memory cannot be read is closed and the search goes on.
TEST(PlayerE2E, SearchPassesOverModulesThatFailToAnswer) {
    struct Case {
        const char* fault;
        const char* err;
    };
    // The faults strike successive steps of the search: reading the description, the firmware
    // version and the DAC presence. Each belongs to the [[module]] entry before it, slot 0, so the
    // module in slot 1 answers normally.
    const Case cases[] = {
        {"op = \"GET_MODULE_DESCRIPTION\"", "Error opening device in slot 0\n"},
        {"op = \"ReadModuleMemory\"\naddress = 0x1080", "Cannot read version info\n"},
        {"op = \"ReadModuleMemory\"\naddress = 0x0DAC", "Cannot query DAC presence\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        e2e::Sandbox box;
        const std::string wav = box.path("short.wav");
        e2e::WriteFile(wav, MakeWav(16, 2, 50000, 1000));
        e2e::Run run = PlayerRun(wav, std::string("[[module]]\nslot = 0\nserial = \"BAD\"\n[[module.fault]]\n") +
                                          c.fault + "\nalways = true\n[[module]]\nslot = 1\nserial = \"GOOD\"\n");
        e2e::Result r = box.run(run);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ(c.err, r.err);
        EXPECT_NE(std::string::npos, r.out.find("Found M24-610 S/N GOOD in slot 1\n")) << r.out;
        EXPECT_TRUE(EndsWith(r.out, "\nDone.")) << r.out;
        EXPECT_EQ("1", r.report["slot"]);
        EXPECT_EQ(2u, e2e::CountLines(r.trace, "CloseModule("));
        ExpectClosedAndReleased(r);
    }
}

TEST(PlayerE2E, NoUsableModule) {
    struct Case {
        const char* name;
        std::string config;
        size_t opens;  // OpenModule calls
    };
    // 127 opens mean that slots 0 to 126 were all tried; attempts on empty slots count too. A
    // rejected module, as in slot 3, must not cut the search short.
    const Case cases[] = {
        {"old firmware and no DAC",
         "[[module]]\nslot = 3\nfirmware = \"3.9\"\n[[module]]\nslot = 100\ndac = false\n", 127},
        {"no module at all", "module = []\n", 127},
        {"no interface", "[[fault]]\nop = \"CreateQInstance\"\nalways = true\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox box;
        const std::string wav = box.path("a.wav");
        e2e::WriteFile(wav, MakeWav(16, 2, 50000, 100));
        e2e::Run run = PlayerRun(wav, c.config);
        e2e::Result r = box.run(run);
        EXPECT_EQ(3, r.exitCode);
        // Only the ending is compared, because the module without a DAC in slot 100 puts its own
        // message on standard error first.
        EXPECT_TRUE(EndsWith(r.err, "Cannot find M24-610\n")) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("Loading"));
        EXPECT_EQ(c.opens, e2e::CountLines(r.trace, "OpenModule("));
        // Without an interface there is nothing to release, so the case with 0 opens expects no
        // release call at all.
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace, c.opens != 0));
        EXPECT_EQ(0u, e2e::CountLines(r.trace, "START_DAC("));
    }
}

TEST(PlayerE2E, EscapeStopsThePlayback) {
    e2e::Sandbox box;
    const std::string wav = box.path("long.wav");
    e2e::WriteFile(wav, MakeWav(16, 2, 50000, 250000));  // 5 s
    e2e::Run run = PlayerRun(wav, CaptureConfig);
    // "x" must leave the playback running; Escape follows 200 ms later, long before the 5 s of
    // sound are over, so the frame count checked below stays under 250000.
    run.keys = {{"Playing...", 400, "x"}, {"", 200, "\x1b"}};
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(EndsWith(r.out, "\nAborted.\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Done."));
    EXPECT_EQ("0", r.report["dac_running"]);
    EXPECT_LT(std::stoul(r.report["dac_frames"]), 250000u);
    const size_t start = FindLine(r.trace, "START_DAC(");
    const size_t cancel = FindLine(r.trace, "CancelIo(", start);
    const size_t stop = FindLine(r.trace, "STOP_DAC(", start);
    // The pending request is cancelled before the DAC is stopped, and the DAC is stopped before
    // the module is closed.
    EXPECT_LT(cancel, stop);
    EXPECT_LT(stop, FindLine(r.trace, "CloseModule(", start));
    ExpectClosedAndReleased(r);
}

// A write that never completes: the module runs dry, the underruns are shown on every
// progress line from then on, and Escape still ends the run (the request is cancelled).
TEST(PlayerE2E, UnderrunsAreShownAndAStalledWriteIsCancelled) {
    e2e::Sandbox box;
    const std::string wav = box.path("long.wav");
    e2e::WriteFile(wav, MakeWav(16, 2, 50000, 100000));
    e2e::Run run = PlayerRun(wav, "trace_io = true\n[[module]]\nslot = 0\n[module.stream]\nwrite_stall_from = 2\n");
    // Escape is tied to the first underrun text rather than to a fixed time. One request of 131072
    // bytes holds 32768 frames, about 0.66 s of sound, before the module runs dry; the further 600
    // ms leave time for more progress lines.
    run.keys = {{" underruns", 600, "\x1b"}};
    run.timeoutMs = 30000;
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(EndsWith(r.out, "\nAborted.\n")) << r.out;
    const size_t first = r.out.find(" underruns");
    ASSERT_NE(std::string::npos, first);
    // Every progress line after the first underrun carries the count.
    for (size_t line = r.out.find("\rPlaying", first); line != std::string::npos; line = r.out.find("\rPlaying", line + 1)) {
        // A progress line runs to the next carriage return or newline. If neither follows, end is
        // npos and substr simply takes the rest of the output.
        size_t end = r.out.find_first_of("\r\n", line + 1);
        EXPECT_NE(std::string::npos, r.out.substr(line, end - line).find(" underruns")) << r.out.substr(line, end - line);
    }
    EXPECT_NE("0", r.report["dac_underruns"]);
    // The player's own CancelIo takes the stalled request (the library's at CloseModule finds none).
    EXPECT_LT(FindLine(r.trace, "CancelIo() = 1"), FindLine(r.trace, "STOP_DAC(", FindLine(r.trace, "START_DAC(")));
    ExpectClosedAndReleased(r);
}

TEST(PlayerE2E, FailuresExitWithTheirMessage) {
    struct Case {
        const char* name;
        std::string config;
        std::string err;  // standard error, exactly
        // A failed read of the device state is the one case here that still exits with 0; the
        // others exit with 4.
        int exitCode;
        bool started;     // the DAC was started, so STOP_DAC must follow before closing
    };
    const std::string module = "[[module]]\nslot = 0\n";
    const Case cases[] = {
        {"data handle", module + "[[module.fault]]\nop = \"GetModuleHandle\"\n", "Cannot get module handle\n", 4, false},
        {"DAC stop", module + "[[module.fault]]\nop = \"STOP_DAC\"\nat = 1\n", "Cannot stop DAC before init\n", 4, false},
        {"DAC parameters", module + "[[module.fault]]\nop = \"WriteModuleMemory\"\naddress = 0x0160\n",
         "Cannot set DAC parameters\n", 4, false},
        {"DAC start", module + "[[module.fault]]\nop = \"START_DAC\"\n", "Cannot start DAC\n", 4, false},
        {"first write", module + "[module.stream]\nwrite_submit_error_from = 1\nsubmit_error = 31\n",
         "WriteFile() failed on device (error 31)\n", 4, true},
        {"later write", module + "[module.stream]\nwrite_submit_error_from = 2\nsubmit_error = 1167\n",
         "WriteFile() failed on device (error 1167)\n", 4, true},
        {"completion", module + "[module.stream]\nwrite_error_from = 2\nwrite_error = 31\n",
         "Async I/O failed on device (error 31)\n", 4, true},
        {"status read", module + "[[module.fault]]\nop = \"ReadModuleMemory\"\naddress = 0x10C0\nat = 2\n",
         "Error reading device state\n", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox box;
        const std::string wav = box.path("a.wav");
        // 70000 frames are 280000 bytes: 131072 + 131072 + 17856 before padding. The faults set to
        // begin at the second request therefore have one to hit.
        e2e::WriteFile(wav, MakeWav(16, 2, 50000, 70000));  // three write requests
        e2e::Run run = PlayerRun(wav, c.config);
        run.timeoutMs = 30000;
        e2e::Result r = box.run(run);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(c.exitCode, r.exitCode);
        // Exact equality also rules out follow-on messages from the clean-up after the first
        // failure.
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(std::string::npos, r.out.find("Done."));
        if (c.started) {
            const size_t start = FindLine(r.trace, "START_DAC(");
            // Stops here if START_DAC is absent, since the searches below begin at its position.
            ASSERT_LT(start, r.trace.size());
            EXPECT_LT(FindLine(r.trace, "STOP_DAC(", start), FindLine(r.trace, "CloseModule(", start));
            EXPECT_EQ("0", r.report["dac_running"]);
        }
        ExpectClosedAndReleased(r);
    }
}

// The file exists, so it passes the command-line check and fails only on loading, with status 4
// instead of 2. By then a module has been selected, which is why the full clean-up is expected.
TEST(PlayerE2E, LoadingFailureNamesTheCause) {
    e2e::Sandbox box;
    const std::string path = box.path("notwav.wav");
    e2e::WriteFile(path, "RIFX0000WAVEfmt nothing of use here");
    e2e::Run run = PlayerRun(path);
    e2e::Result r = box.run(run);
    EXPECT_EQ(4, r.exitCode);
    EXPECT_TRUE(EndsWith(r.out, "Loading " + path + "... Failed\n")) << r.out;
    EXPECT_EQ("File loading error: File is not in WAV format\n", r.err);
    EXPECT_EQ(0u, e2e::CountLines(r.trace, "START_DAC("));
    ExpectClosedAndReleased(r);
}

// Inputs that cannot be read as a WAV file end in the loader's texts, at once: a FIFO
// nobody writes (the open must not wait for a writer) and a data chunk declaring 0xFFFFFFFF
// bytes in a 444-byte file (unreadable, not too large).
TEST(PlayerE2E, UnreadableInputsEndWithALoadingError) {
    e2e::Sandbox box;
    const std::string fifo = box.path("fifo.wav");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string huge = box.path("huge.wav");
    std::string file = MakeWav(16, 2, 44100, 100);
    // 444 bytes are a 44-byte header and 100 frames of 4 bytes. This confirms the plain header, in
    // which the data size sits at offset 40: 12 bytes of RIFF header, 24 of format chunk and 4 of
    // chunk name.
    ASSERT_EQ(444u, file.size());
    file.replace(40, 4, "\xFF\xFF\xFF\xFF");  // the data chunk's size
    e2e::WriteFile(huge, file);
    struct Case {
        const char* name;
        std::string path, err;
    };
    const Case cases[] = {
        {"FIFO without a writer", fifo, "File loading error: File not found\n"},
        {"4 GiB of data declared", huge, "File loading error: File read error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Run run = PlayerRun(c.path);
        // An open that waited for a writer would hang; the limit turns that into a timedOut
        // failure.
        run.timeoutMs = 30000;
        e2e::Result r = box.run(run);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(4, r.exitCode);
        EXPECT_TRUE(EndsWith(r.out, "Loading " + c.path + "... Failed\n")) << r.out;
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(0u, e2e::CountLines(r.trace, "START_DAC("));
        ExpectClosedAndReleased(r);
    }
}

TEST(PlayerE2E, CommandLineAndLibraryChecks) {
    e2e::Sandbox box;
    const std::string missing = box.path("missing.wav");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string config;
        std::string err;
        int exitCode;
    };
    // Status 2 stands for an unusable argument and 1 for the wrong library version. The last row
    // also names a missing file yet expects the version message, so the version must be checked
    // first.
    const Case cases[] = {
        {"no argument", {}, "", "Usage: m610-wav-player filename.wav\n", 2},
        {"missing file", {missing}, "", "File " + missing + " does not exist\n", 2},
        {"directory", {box.dir}, "", "File " + box.dir + " does not exist\n", 2},
        {"library 3.4", {missing}, "library_version = \"3.4\"\n", "Qusbapi.dll version mismatch (found 3.4, need 3.3)\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Run run;
        run.program = Player;
        run.args = c.args;
        run.config = c.config;
        e2e::Result r = box.run(run);
        EXPECT_EQ(c.exitCode, r.exitCode);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
        // All of these checks come before the interface is created, so there is nothing to
        // release.
        EXPECT_EQ(0u, e2e::CountLines(r.trace, "CreateQInstance("));
    }
}

// A file of one frame converts to nothing: the player says so and leaves the DAC alone
// (a frame count of 0 would mean "no limit" to the module).
TEST(PlayerE2E, FileOfOneFramePlaysNothing) {
    e2e::Sandbox box;
    const std::string wav = box.path("one.wav");
    e2e::WriteFile(wav, MakeWav(16, 2, 44100, 1));
    e2e::Run run = PlayerRun(wav);
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.exitCode);
    // The blank line follows the size directly, with no Escape hint and no progress line between
    // them. The module was still opened by the search, so it must be closed and the interface
    // released.
    EXPECT_TRUE(EndsWith(r.out, "... Ok, 0 bytes\n\nDone.")) << r.out;
    EXPECT_EQ(0u, e2e::CountLines(r.trace, "START_DAC("));
    ExpectClosedAndReleased(r);
}

}  // namespace
