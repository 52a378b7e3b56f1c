// ADC streams against counting inputs: every frame once and in order, holes where and as
// large as the module dropped them, the ledger at the stop, failures and a stop from another
// thread.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "libm24_fixture.h"

namespace m24test {
namespace {

using AdcTest = LibTest;

// Follows a counting stream frame by frame: every frame must be the next scan, except right
// after a hole, where the scans of the hole are skipped.
struct StreamCheck {
    // Samples in a frame; the inputs of one scan lie side by side, so input c of frame f is at f *
    // channels + c.
    unsigned channels;
    int64_t scan = 0;  // the next scan expected

    ::testing::AssertionResult Frames(const int16_t* frames, size_t count) {
        // The scan moves on only past frames that matched, so one check can follow a stream over
        // many reads, and after a mismatch it still names the failing scan. A count of 0 passes
        // and changes nothing, which suits reads that timed out with no frame.
        for (size_t f = 0; f < count; f++, scan++) {
            for (unsigned c = 0; c < channels; c++) {
                int16_t got;
                // Copied rather than read through the pointer, because the first test passes a
                // buffer at an odd address, where a direct int16_t load would be undefined.
                memcpy(&got, frames + f * channels + c, sizeof got);
                if (got != Counted(c, scan))
                    return ::testing::AssertionFailure() << "scan " << scan << " input " << c << ": got " << got
                                                         << ", want " << Counted(c, scan);
            }
        }
        return ::testing::AssertionSuccess();
    }
};

// Holds each acquired sample to exactly one fate: handed to a reader, lost in a hole, or thrown
// away at the stop. The figures are samples, not frames. Tests in which `consistent` is expected
// to be 0 check the sums themselves.
void ExpectBalanced(const m24_adc_ledger& l) {
    EXPECT_EQ(l.acquired, l.delivered + l.overruns + l.discarded);
    EXPECT_EQ(l.consistent, 1);
}

TEST_F(AdcTest, EveryFrameArrivesOnceInOrderWhateverTheReadsAndTheTransfers) {
    struct Case {
        unsigned channels;
        unsigned blockFrames;
        const char* stream;  // [module.stream] lines: short transfers split frames
    } cases[] = {
        {2, 0, ""},
        {2, 100, "read_short = 3\nread_short_bytes = 102\n"},
        {3, 77, "read_short = 2\nread_short_bytes = 2\n"},
        {1, 64, ""},
    };
    // With two channels a frame is 4 bytes, so a transfer of 102 bytes ends after 25 frames and
    // one sample; with three channels a frame is 6 bytes and 2 bytes carry a single sample. The
    // library has to join such pieces again.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, block " << c.blockFrames << ", " << c.stream);
        // The text ends in a line such as "# 2100" (2 channels, block 100), which keeps it
        // different for the first and last cases, whose other lines are equal.
        Config(Module(0, "M610", CountingInputs(4) + "[module.stream]\n" + c.stream) + "# " +
               std::to_string(c.channels) + std::to_string(c.blockFrames) + "\n");
        m24_module* m = Open();
        ASSERT_NE(m, nullptr);
        StartCounting(m, c.channels, 40000, c.blockFrames);
        StreamCheck check{c.channels};
        // Reads of many sizes, one of them into a buffer at an odd address.
        const size_t sizes[] = {1, 7, 333, 1000, 4096, 2};
        // Room for the largest read, 4096 frames of 2-byte samples, and spare bytes for the read
        // that starts one byte in.
        std::vector<unsigned char> bytes(2 * 4096 * c.channels + 2);
        // The six sizes add up to 5439 frames, so the loop ends after 23 reads at scan 21754, with
        // each size used at least three times.
        for (int round = 0; check.scan < 20000; round++) {
            size_t want = sizes[round % 6];
            // Only the 333-frame read, third in each round of six, gets the odd address.
            int16_t* at = reinterpret_cast<int16_t*>(bytes.data() + (round % 6 == 2 ? 1 : 0));
            size_t got = 0;
            ASSERT_EQ(m24_adc_read(m, at, want, &got, nullptr, 5000), M24_OK);
            ASSERT_EQ(got, want);
            ASSERT_TRUE(check.Frames(at, got));
        }
        m24_adc_ledger l;
        ASSERT_EQ(m24_adc_stop(m, &l), M24_OK);
        // The check counts frames and the ledger samples: 21754 frames of two channels are 43508
        // delivered.
        EXPECT_EQ(l.delivered, check.scan * c.channels);
        EXPECT_EQ(l.overruns, 0);
        EXPECT_EQ(l.holes, 0);
        // The converter runs on between the last read and the stop, so some samples were acquired
        // that no read took; the balance below needs them under `discarded`.
        EXPECT_GT(l.acquired, l.delivered);
        ExpectBalanced(l);
        // The ledger stays readable after the stop, and a second stop changes nothing.
        m24_adc_ledger again;
        ASSERT_EQ(m24_adc_stop(m, &again), M24_OK);
        EXPECT_EQ(memcmp(&again, &l, sizeof l), 0);
        ASSERT_EQ(m24_adc_ledger_get(m, &again), M24_OK);
        EXPECT_EQ(again.acquired, l.acquired);
        Close(m);
    }
}

TEST_F(AdcTest, AHoleIsToldWhereItIsWithItsExactSize) {
    // A small module buffer and a reader that pauses: the module drops frames. Small reads
    // make the room each one frees fill again at once.
    for (unsigned block : {64u, 500u}) {
        SCOPED_TRACE(block);
        // 4096 samples are about 41 ms of two inputs at 50000 frames/s, far less than the pause of
        // 400 ms below.
        Config(Module(0, "M610", "adc_fifo_samples = 4096\n" + CountingInputs(2)) + "# " + std::to_string(block) + "\n");
        m24_module* m = Open();
        ASSERT_NE(m, nullptr);
        StartCounting(m, 2, 50000, block);
        StreamCheck check{2};
        int16_t frames[2 * 500];
        size_t got = 0;
        ASSERT_EQ(m24_adc_read(m, frames, 500, &got, nullptr, 5000), M24_OK);
        ASSERT_TRUE(check.Frames(frames, got));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        int64_t lostTotal = 0;
        int overruns = 0;
        while (check.scan < 60000) {
            // A value no read reports, so the check for 0 further down also proves that a read
            // without a hole writes `lost`.
            int64_t lost = -1;
            int status = m24_adc_read(m, frames, 500, &got, &lost, 5000);
            // Checked before the status is looked at: a read that meets a hole returns the frames
            // in front of it, possibly fewer than 500, and these still follow the old count.
            // Skipping the hole first would make them all look wrong.
            ASSERT_TRUE(check.Frames(frames, got));
            if (status == M24_ERR_OVERRUN) {
                ASSERT_GT(lost, 0);
                ASSERT_EQ(lost % 2, 0) << "whole frames";
                // `lost` counts samples of both inputs, so a hole of 1000 samples moves the
                // expected scan on by 500.
                check.scan += lost / 2;  // the next frame comes after the hole
                lostTotal += lost;
                overruns++;
            } else {
                ASSERT_EQ(status, M24_OK);
                ASSERT_EQ(got, 500u);
                EXPECT_EQ(lost, 0);
            }
        }
        // One hole for the pause; a slow machine may add some while the reads catch up. Each
        // is where the frames say it is, as large as they say.
        EXPECT_GE(overruns, 1);
        // 400 ms at 100000 samples/s, less what the buffers held.
        EXPECT_GT(lostTotal, 15000);
        m24_adc_ledger l;
        ASSERT_EQ(m24_adc_stop(m, &l), M24_OK);
        // What the reads reported one by one must add up to the ledger: lost samples to
        // `overruns`, and the number of reports to `holes`.
        EXPECT_EQ(l.overruns, lostTotal);
        EXPECT_EQ(l.holes, overruns);
        ExpectBalanced(l);
        Close(m);
    }
}

TEST_F(AdcTest, ARestartedStreamBeginsAtTheConvertersStart) {
    Config(Module(0, "M610", CountingInputs(2)));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        StartCounting(m, 2, 50000);
        // Let the module hold more than the reads take before the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int16_t frames[2 * 100];
        size_t got = 0;
        ASSERT_EQ(m24_adc_read(m, frames, 100, &got, nullptr, 5000), M24_OK);
        // A new check in each run expects scan 0 first, so any sample left over from the run
        // before would show up as a wrong count.
        StreamCheck check{2};
        ASSERT_TRUE(check.Frames(frames, got));
        m24_adc_ledger l;
        ASSERT_EQ(m24_adc_stop(m, &l), M24_OK);
        EXPECT_EQ(l.delivered, 200);
        // What the module acquired and nobody took was read out at the stop.
        EXPECT_GT(l.discarded, 0);
        ExpectBalanced(l);
    }
}

TEST_F(AdcTest, ReadsWaitNoLongerThanTheirTimeOut) {
    Config(Module(0, "M610", CountingInputs(1)));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    // At 1000 frames/s the 1000 frames asked for below take a whole second, so a wait of 150 ms
    // must run out first.
    StartCounting(m, 1, 1000, 64);
    int16_t frames[1000];
    size_t got = 1;
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(m24_adc_read(m, frames, 1000, &got, nullptr, 150), M24_ERR_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(got, 1000u);
    // 10 ms less than the time-out, to allow for coarse timers.
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    StreamCheck check{1};
    // A read that times out still hands over the frames it has. They count as delivered, so the
    // same check goes on through the next two reads and would notice a frame dropped or repeated
    // between them.
    ASSERT_TRUE(check.Frames(frames, got));
    // 0 only looks.
    size_t more = 0;
    int status = m24_adc_read(m, frames, 1000, &more, nullptr, 0);
    EXPECT_TRUE(status == M24_ERR_TIMEOUT) << status;
    ASSERT_TRUE(check.Frames(frames, more));
    ASSERT_EQ(m24_adc_read(m, frames, 100, &more, nullptr, M24_WAIT_FOREVER), M24_OK);
    ASSERT_TRUE(check.Frames(frames, more));
}

TEST_F(AdcTest, AFailedTransferEndsTheStreamWithTheFramesBeforeIt) {
    Config(Module(0, "M610", CountingInputs(2) + "[module.stream]\nread_error_at = 4\nread_error = 1117\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    // Blocks of 100 frames make the transfers countable: with the fourth one failing, between 300
    // and 400 frames can arrive.
    StartCounting(m, 2, 50000, 100);
    StreamCheck check{2};
    int16_t frames[2 * 1000];
    size_t got = 0;
    int status = M24_OK;
    // At most 400 frames precede the failure and each read asks for 1000, so the first read
    // already meets it and must return both the error and the frames.
    while (status == M24_OK) {
        status = m24_adc_read(m, frames, 1000, &got, nullptr, 5000);
        ASSERT_TRUE(check.Frames(frames, got));
    }
    EXPECT_EQ(status, M24_ERR_IO);
    // The three transfers before the failing one, at most the failing one's own.
    EXPECT_GE(check.scan, 300);
    EXPECT_LE(check.scan, 400);
    unsigned long code = 0;
    EXPECT_NE(LastError(m, &code).find("1117"), std::string::npos);
    EXPECT_EQ(code, 1117u);
    // The failure stays: a later read reports it again at once, with no frames.
    EXPECT_EQ(m24_adc_read(m, frames, 1, &got, nullptr, 0), M24_ERR_IO);
    EXPECT_EQ(got, 0u);
    m24_adc_ledger l;
    // Only the transfer failed, not the module, so the stop succeeds and the ledger still
    // balances.
    EXPECT_EQ(m24_adc_stop(m, &l), M24_OK);
    EXPECT_EQ(l.delivered, check.scan * 2);
    ExpectBalanced(l);
    // The stream can start again.
    ASSERT_EQ(m24_adc_start(m), M24_OK);
    ASSERT_EQ(m24_adc_read(m, frames, 10, &got, nullptr, 5000), M24_OK);
    // The restarted converter counts from its start again, hence a new check and not the old one's
    // position.
    StreamCheck fresh{2};
    EXPECT_TRUE(fresh.Frames(frames, got));
}

TEST_F(AdcTest, AnUnpluggedModuleEndsTheStreamWithTheSystemsError) {
    Config(Module(0, "M610", CountingInputs(2) + "[module.stream]\nunplug_after_ms = 300\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    StartCounting(m, 2, 50000);
    StreamCheck check{2};
    int16_t frames[2 * 1000];
    size_t got = 0;
    int status = M24_OK;
    while (status == M24_OK) {
        status = m24_adc_read(m, frames, 1000, &got, nullptr, 10000);
        ASSERT_TRUE(check.Frames(frames, got));
    }
    EXPECT_EQ(status, M24_ERR_IO);
    unsigned long code = 0;
    LastError(m, &code);
    EXPECT_EQ(code, 1167u);
    // 300 ms at 50000 frames/s is about 15000 frames; the bound asks for a third of that, leaving
    // room for a slow start.
    EXPECT_GT(check.scan, 5000);
    m24_adc_ledger l;
    // The module can no longer carry out STOP_ADC, so the stop returns an error, yet it still
    // fills in what was delivered.
    EXPECT_EQ(m24_adc_stop(m, &l), M24_ERR_DEVICE);
    EXPECT_NE(LastError(m).find("STOP_ADC"), std::string::npos);
    EXPECT_EQ(l.delivered, check.scan * 2);
}

TEST_F(AdcTest, EachRefusalOfTheModuleIsNamed) {
    struct Case {
        const char* fault;
        // A refused configure leaves nothing to start, hence M24_ERR_STATE in the first case,
        // where `from = 2` lets one SET_ADC_PARS through so that the module opens. The start
        // itself issues STOP_ADC and submits at least three transfers, which is why the last two
        // faults appear there.
        int configure, start;  // statuses
        const char* text;      // in the last error
    } cases[] = {
        {"[[module.fault]]\nop = \"SET_ADC_PARS\"\nfrom = 2\n", M24_ERR_DEVICE, M24_ERR_STATE, "SET_ADC_PARS: Injected failure"},
        {"[[module.fault]]\nop = \"START_ADC\"\n", M24_OK, M24_ERR_DEVICE, "START_ADC: Injected failure of START_ADC"},
        {"[[module.fault]]\nop = \"STOP_ADC\"\n", M24_OK, M24_ERR_DEVICE, "STOP_ADC"},
        {"[module.stream]\nread_submit_error_at = 3\nsubmit_error = 1450\n", M24_OK, M24_ERR_IO, "(error 1450)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Config(Module(0, "M610", c.fault));
        m24_module* m = Open();
        ASSERT_NE(m, nullptr);
        m24_adc_config config = {};
        config.channel_count = 1;
        config.frame_rate = 10000;
        EXPECT_EQ(m24_adc_configure(m, &config, nullptr), c.configure);
        // Looked at before the start below, whose own refusal may replace the last error.
        if (c.configure != M24_OK) {
            EXPECT_NE(LastError(m).find(c.text), std::string::npos) << LastError(m);
        }
        EXPECT_EQ(m24_adc_start(m), c.start);
        if (c.configure == M24_OK) {
            EXPECT_NE(LastError(m).find(c.text), std::string::npos) << LastError(m);
        }
        // Nothing streams after a failed start.
        int16_t sample;
        size_t got = 0;
        EXPECT_NE(m24_adc_read(m, &sample, 1, &got, nullptr, 0), M24_OK);
        Close(m);
    }
}

TEST_F(AdcTest, CallsOutOfOrderAndBadArgumentsAreRefusedCleanly) {
    Config(Module(0, "M610", CountingInputs(2)));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    int16_t frames[64];
    double volts[4];
    size_t got = 0;
    // Before any configuration, starting, reading and converting are refused, while a stop is
    // accepted as having nothing to do.
    EXPECT_EQ(m24_adc_start(m), M24_ERR_STATE);
    EXPECT_EQ(m24_adc_read(m, frames, 1, &got, nullptr, 0), M24_ERR_STATE);
    EXPECT_EQ(m24_adc_to_volts(m, frames, 2, volts), M24_ERR_STATE);
    m24_adc_ledger l;
    EXPECT_EQ(m24_adc_stop(m, &l), M24_OK);

    m24_adc_config bad[6] = {};
    bad[0].channel_count = 0;
    bad[1].channel_count = M24_MAX_ADC_CHANNELS + 1;
    bad[2].channel_count = 1;
    bad[2].channels[0] = 32;
    bad[3].channel_count = 1;
    bad[3].frame_rate = std::nan("");
    bad[4].channel_count = 1;
    bad[4].frame_rate = -1;
    bad[5].channel_count = 16;
    // 2^20 frames of 16 channels are 32 MiB in one block, too much although each field alone has a
    // plausible form.
    bad[5].block_frames = 1u << 20;
    for (m24_adc_config& c : bad) {
        // A rate of 0 is an error of its own, tested after the loop. The entries that test another
        // field get a valid rate here, so that only that field can cause the refusal; NaN and -1
        // stay as they are.
        if (c.frame_rate == 0 && &c != &bad[3] && &c != &bad[4]) c.frame_rate = 1000;
        EXPECT_EQ(m24_adc_configure(m, &c, nullptr), M24_ERR_ARGUMENT) << (&c - bad);
    }
    m24_adc_config zeroRate = {};
    zeroRate.channel_count = 1;
    EXPECT_EQ(m24_adc_configure(m, &zeroRate, nullptr), M24_ERR_ARGUMENT);

    StartCounting(m, 2, 10000);
    m24_adc_config c = {};
    c.channel_count = 1;
    c.frame_rate = 1000;
    EXPECT_EQ(m24_adc_configure(m, &c, nullptr), M24_ERR_STATE);
    EXPECT_EQ(m24_adc_start(m), M24_ERR_STATE);
    EXPECT_EQ(m24_adc_read(m, frames, 0, &got, nullptr, 0), M24_ERR_ARGUMENT);
    // The size in bytes of so many frames does not fit in a size_t, so the count must be refused
    // before it is multiplied.
    EXPECT_EQ(m24_adc_read(m, frames, std::numeric_limits<size_t>::max(), &got, nullptr, 0), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_read(m, nullptr, 1, &got, nullptr, 0), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_read(m, frames, 1, nullptr, nullptr, 0), M24_ERR_ARGUMENT);
    // Neither a time-out nor M24_WAIT_FOREVER; other negative values are not taken to mean
    // "forever".
    EXPECT_EQ(m24_adc_read(m, frames, 1, &got, nullptr, -7), M24_ERR_ARGUMENT);
    // The conversion counts samples, unlike the read, and takes whole frames only: 3 is not a
    // multiple of the two channels.
    EXPECT_EQ(m24_adc_to_volts(m, frames, 3, volts), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_to_volts(m, frames, 0, volts), M24_ERR_ARGUMENT);
    // The refused calls must not have disturbed the running stream, so its first frames still
    // begin at scan 0.
    ASSERT_EQ(m24_adc_read(m, frames, 10, &got, nullptr, 5000), M24_OK);
    StreamCheck check{2};
    EXPECT_TRUE(check.Frames(frames, got));
    ASSERT_EQ(m24_adc_stop(m, &l), M24_OK);
    EXPECT_EQ(m24_adc_read(m, frames, 1, &got, nullptr, 0), M24_ERR_STOPPED);
}

TEST_F(AdcTest, CodesBecomeVoltsWithEachInputsCalibration) {
    Config(Module(0, "M610", "adc_offset = [10.0, -4.0, 0.0]\nadc_scale = [2.0, 0.5, 1.0]\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    m24_adc_config c = {};
    c.channel_count = 2;
    // The inputs are listed in reverse, so even positions in `codes` belong to input 1. A
    // conversion that picked the calibration by position instead of by input would swap the two.
    c.channels[0] = 1;
    c.channels[1] = 0;
    c.frame_rate = 1000;
    ASSERT_EQ(m24_adc_configure(m, &c, nullptr), M24_OK);
    const int16_t codes[4] = {100, 100, -6554, 32767};
    double volts[4];
    ASSERT_EQ(m24_adc_to_volts(m, codes, 4, volts), M24_OK);
    // The offset is added before scaling, and 6553.6 codes make a volt: (100 - 4) * 0.5 = 48
    // codes, about 0.0073 V. The last code gives 65554, about 10.003 V, so results are not cut off
    // at the 5 V that 32768 codes stand for.
    EXPECT_DOUBLE_EQ(volts[0], (100 - 4.0) * 0.5 / 6553.6);   // input 1
    EXPECT_DOUBLE_EQ(volts[1], (100 + 10.0) * 2.0 / 6553.6);  // input 0
    EXPECT_DOUBLE_EQ(volts[2], (-6554 - 4.0) * 0.5 / 6553.6);
    EXPECT_DOUBLE_EQ(volts[3], (32767 + 10.0) * 2.0 / 6553.6);
}

TEST_F(AdcTest, AStopFromAnotherThreadEndsABlockedRead) {
    // A flowing stream, and one whose transfers stall from the third on: the reader waits
    // for nothing but the stop.
    for (bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "stalled" : "flowing");
        Config(Module(0, "M610", CountingInputs(2) + (stalled ? "[module.stream]\nread_stall_from = 3\n" : "")));
        m24_module* m = Open();
        ASSERT_NE(m, nullptr);
        StartCounting(m, 2, 20000, 200);
        // A million frames at 20000 frames/s would take 50 s, so the read cannot finish by itself
        // before the stop.
        std::vector<int16_t> frames(2 * 1000000);
        std::atomic<int> status{1};
        std::atomic<size_t> got{0};
        std::thread reader([&] {
            size_t n = 0;
            status = m24_adc_read(m, frames.data(), 1000000, &n, nullptr, M24_WAIT_FOREVER);
            got = n;
        });
        // Meanwhile: the calls that may run beside a read, and a second reader that is refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int16_t one[2];
        size_t n = 0;
        // The second read is refused because the first is still waiting, not because data is
        // short; the sleep above gives the reader time to get in.
        EXPECT_EQ(m24_adc_read(m, one, 1, &n, nullptr, 0), M24_ERR_BUSY);
        for (int i = 0; i < 20; i++) {
            m24_adc_ledger running;
            m24_module_info info;
            EXPECT_EQ(m24_adc_ledger_get(m, &running), M24_OK);
            EXPECT_EQ(m24_get_info(m, &info), M24_OK);
            EXPECT_EQ(LastError(m), "");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m24_adc_ledger l;
        EXPECT_EQ(m24_adc_stop(m, &l), M24_OK);
        // The frames and the count belong to the reader until it ends, so they are checked only
        // after the join.
        reader.join();
        EXPECT_EQ(status.load(), M24_ERR_STOPPED);
        StreamCheck check{2};
        EXPECT_TRUE(check.Frames(frames.data(), got.load()));
        EXPECT_EQ(l.delivered, static_cast<int64_t>(2 * got.load()));
        if (stalled) {
            // Two transfers came; the module's samples after them never did, and the
            // ledger says that its figures do not add up.
            EXPECT_EQ(got.load(), 400u);
            EXPECT_EQ(l.consistent, 0);
            EXPECT_GT(l.acquired, l.delivered + l.overruns + l.discarded);
        } else {
            // About 300 ms pass before the stop, some 6000 frames at this rate, so the bound
            // leaves a wide margin.
            EXPECT_GT(got.load(), 1000u);
            ExpectBalanced(l);
        }
        Close(m);
    }
}

TEST_F(AdcTest, TheM840StreamsLikeTheM610WithoutCountersToCheck) {
    Config(Module(4, "M840", CountingInputs(3)));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    StartCounting(m, 3, 30000, 50);
    StreamCheck check{3};
    // 777 is not a multiple of the block of 50 frames, so reads end inside a block and the next
    // must carry on from there.
    int16_t frames[3 * 777];
    size_t got = 0;
    while (check.scan < 10000) {
        ASSERT_EQ(m24_adc_read(m, frames, 777, &got, nullptr, 5000), M24_OK);
        ASSERT_TRUE(check.Frames(frames, got));
    }
    m24_adc_ledger l;
    ASSERT_EQ(m24_adc_stop(m, &l), M24_OK);
    EXPECT_EQ(l.delivered, check.scan * 3);
    EXPECT_EQ(l.acquired, l.delivered + l.discarded);
    EXPECT_EQ(l.overruns, 0);
    // The flag is 0 although the sum above holds, so for this module 0 does not mean that samples
    // are missing, and ExpectBalanced cannot be used.
    EXPECT_EQ(l.consistent, 0);
}

}  // namespace
}  // namespace m24test
