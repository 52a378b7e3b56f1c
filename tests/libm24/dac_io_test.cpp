// The DAC (levels and streams), the TTL lines and the user flash.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "libm24_fixture.h"
#include "test_util.h"

namespace m24test {
namespace {

using DacTest = LibTest;
using IoTest = LibTest;

// Rounds halves away from zero and clamps to the 16-bit range: 2.5 gives 3, -2.5 gives -3 and
// 33128 gives 32767. The clamp comes first because converting an out-of-range double to int16_t is
// undefined behaviour.
int16_t Rounded(double v) {
    if (v < -32768.0) return -32768;
    if (v > 32767.0) return 32767;
    return static_cast<int16_t>(v < 0 ? std::trunc(v - 0.5) : std::trunc(v + 0.5));
}

TEST_F(DacTest, VoltsBecomeCalibratedCodesAndReachTheOutputs) {
    // Offset and scale differ between the two outputs, in sign or size, so swapped channels or
    // calibration applied in the wrong order would give other codes.
    Config(Module(0, "M610", "dac_offset = [2.0, -1.5]\ndac_scale = [1.01, 0.98]\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    // 5 V is 32768 steps before calibration, one more than an int16_t holds, so the third case
    // also checks the clamp: (32768 + 32) * 1.01 = 33128 becomes 32767.
    struct Case {
        double v0, v1;
    } cases[] = {{0.0, 0.0}, {1.0, -1.0}, {5.0, -5.0}, {-0.5, 2.25}, {4.99, 0.001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v0 << " V, " << c.v1 << " V");
        int16_t codes[2];
        ASSERT_EQ(m24_dac_volts_to_codes(m, c.v0, c.v1, codes), M24_OK);
        // The offset is added before the scale is applied, and counts 16 codes per unit. For 1.0
        // V: (6553.6 + 32) * 1.01 = 6651.456, so code 6651; for -1.0 V on the other output:
        // (-6553.6 - 24) * 0.98 = -6446.048, so code -6446.
        EXPECT_EQ(codes[0], Rounded((c.v0 * 6553.6 + 16 * 2.0) * 1.01));
        EXPECT_EQ(codes[1], Rounded((c.v1 * 6553.6 + 16 * -1.5) * 0.98));
    }
    int16_t codes[2];
    // Volts outside -5 to 5 and NaN are refused rather than clamped, even though a volt value in
    // range may still have its code clamped after calibration.
    EXPECT_EQ(m24_dac_volts_to_codes(m, 5.01, 0, codes), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_volts_to_codes(m, 0, std::nan(""), codes), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_set_volts(m, -5.5, 0), M24_ERR_ARGUMENT);

    ASSERT_EQ(m24_dac_set_volts(m, 1.0, -1.0), M24_OK);
    // The report appears when the module is released, so the close must come before ReportValue.
    Close(m);
    EXPECT_EQ(ReportValue("dac_output0"), std::to_string(Rounded((6553.6 + 32.0) * 1.01)));
    EXPECT_EQ(ReportValue("dac_output1"), std::to_string(Rounded((-6553.6 - 24.0) * 0.98)));
    m = Open();
    // Codes given directly bypass the calibration: both ends of the int16_t range reach the
    // outputs unchanged.
    ASSERT_EQ(m24_dac_set_codes(m, -32768, 32767), M24_OK);
    Close(m);
    EXPECT_EQ(ReportValue("dac_output0"), "-32768");
    EXPECT_EQ(ReportValue("dac_output1"), "32767");
}

TEST_F(DacTest, AModuleWithoutAUsableDacSaysSo) {
    // Two ways to have no usable DAC: none fitted, or an M610 of revision A. Levels and streams
    // must both answer with the same status.
    for (const char* extra : {"dac = false\n", "revision = \"A\"\n"}) {
        SCOPED_TRACE(extra);
        Config(Module(0, "M610", extra));
        m24_module* m = Open();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m24_dac_set_codes(m, 1, 2), M24_ERR_NO_DAC);
        EXPECT_EQ(m24_dac_set_volts(m, 1, 2), M24_ERR_NO_DAC);
        EXPECT_EQ(m24_dac_start(m, 10000, nullptr), M24_ERR_NO_DAC);
        Close(m);
    }
}

TEST_F(DacTest, AStreamPlaysEveryFrameInOrderAndDrains) {
    Config(Module(0, "M610", "capture_dac = \"dac.wav\"\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    double rate = 0;
    ASSERT_EQ(m24_dac_start(m, 50000, &rate), M24_OK);
    EXPECT_DOUBLE_EQ(rate, 50000.0);
    const size_t total = 40000;  // more than the module's buffer holds: the writes wait for room
    std::vector<int16_t> frames(2 * total);
    // The first channel alone identifies a frame, as 40000 values fit in 16 bits without repeating
    // (frame 32768 becomes -32768). Neighbouring frames differ, so a frame held out longer cannot
    // be mistaken for the next one.
    for (size_t k = 0; k < total; k++) {
        frames[2 * k] = static_cast<int16_t>(k);
        frames[2 * k + 1] = static_cast<int16_t>(-static_cast<int>(k % 30000));
    }
    size_t done = 0;
    for (size_t at = 0; at < total;) {
        // 3001 does not divide 40000: thirteen full writes carry 39013 frames and the last one
        // 987, so uneven and short blocks are covered too.
        size_t n = std::min<size_t>(total - at, 3001);
        size_t written = 0;
        int status = m24_dac_write(m, frames.data() + 2 * at, n, &written, 5000);
        // An underrun status reports a gap in the past; the frames of this call are still taken,
        // which is why written must equal n either way.
        ASSERT_TRUE(status == M24_OK || status == M24_ERR_UNDERRUN) << status;
        ASSERT_EQ(written, n);
        at += n;
        done += written;
    }
    m24_dac_ledger l;
    // The 1 asks the stop to let the queued frames play out, for at most 5000 ms. Without it
    // played could stay below written.
    ASSERT_EQ(m24_dac_stop(m, 1, 5000, &l), M24_OK);
    EXPECT_EQ(l.written, static_cast<int64_t>(total));
    EXPECT_EQ(l.played, static_cast<int64_t>(total));
    Close(m);
    e2e::DacCapture capture = e2e::ReadDacCapture(Path("dac.wav"));
    ASSERT_TRUE(capture.ok);
    EXPECT_EQ(capture.rate, 50000u);
    // The frames in order; an underrun only holds the last frame out longer.
    size_t next = 0, first = 0, last = 0;
    for (size_t i = 0; i < capture.Frames() && next < total; i++) {
        // Either the next expected frame appears, or the previous one is still being held. The
        // capture must begin with frame 0, since nothing can be held before it.
        if (capture.samples[2 * i] == frames[2 * next] && capture.samples[2 * i + 1] == frames[2 * next + 1]) {
            if (next == 0) first = i;
            // Ends at the period where the last frame first appears. If three frames were captured
            // as A B B C, first is 0 and last is 3, so 3 - 0 + 1 - 3 gives one underrun.
            last = i;
            next++;
        } else {
            ASSERT_GT(next, 0u) << "frame " << i;
            ASSERT_EQ(capture.samples[2 * i], frames[2 * (next - 1)]) << "frame " << i;
        }
    }
    EXPECT_EQ(next, total);
    // Underruns are the periods that held a frame out while more were to come; the periods
    // after the last frame until the stop are the stream's end.
    EXPECT_EQ(l.underruns, static_cast<int64_t>(last - first + 1 - total));
}

TEST_F(DacTest, UnderrunsAreToldAndCountedAndADroppingStopIsQuick) {
    // The simulated module reports 25 underruns of its own accord, so the test does not depend on
    // the machine being slow enough to cause some.
    Config(Module(0, "M610", "[module.stream]\ndac_underruns = 25\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m24_dac_start(m, 100000, nullptr), M24_OK);
    // 300 ms of frames: the module does not run dry by itself below.
    std::vector<int16_t> frames(2 * 30000, 7);
    size_t written = 0;
    // Which write first sees the underruns depends on timing, so each may return either status and
    // only the pair is required to tell of them.
    int first = m24_dac_write(m, frames.data(), 30000, &written, 1000);
    EXPECT_TRUE(first == M24_OK || first == M24_ERR_UNDERRUN) << first;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int second = m24_dac_write(m, frames.data(), 1000, &written, 1000);
    EXPECT_TRUE(second == M24_OK || second == M24_ERR_UNDERRUN) << second;
    EXPECT_TRUE(first == M24_ERR_UNDERRUN || second == M24_ERR_UNDERRUN);
    // Nothing new since: no underrun to tell.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The status is told once and then cleared, while the count in the ledger stays at 25.
    EXPECT_EQ(m24_dac_write(m, frames.data(), 1000, &written, 1000), M24_OK);
    m24_dac_ledger l;
    ASSERT_EQ(m24_dac_ledger_get(m, &l), M24_OK);
    EXPECT_EQ(l.underruns, 25);
    auto before = std::chrono::steady_clock::now();
    // The 0 drops what is queued. Of the 320 ms of frames written, roughly 70 ms have had time to
    // play, so played must stay below written.
    ASSERT_EQ(m24_dac_stop(m, 0, 5000, &l), M24_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    EXPECT_LT(l.played, l.written);
    // A write after the stop is told that the stream has stopped; it does not restart it.
    EXPECT_EQ(m24_dac_write(m, frames.data(), 1, &written, 0), M24_ERR_STOPPED);
}

TEST_F(DacTest, AWriteWaitsNoLongerThanItsTimeOutAndAStopEndsIt) {
    Config(Module(0, "M610", "dac_fifo_frames = 1000\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m24_dac_start(m, 2000, nullptr), M24_OK);  // 2000 frames/s: 10 s of frames below
    std::vector<int16_t> frames(2 * 20000, 1);
    size_t written = 0;
    // The buffer of 1000 frames drains at 2000 frames per second, so 100 ms makes room for only
    // about 200 more. The call must give up with part of the frames taken.
    EXPECT_EQ(m24_dac_write(m, frames.data(), 20000, &written, 100), M24_ERR_TIMEOUT);
    EXPECT_LT(written, 20000u);
    // 1 is not a library status, so a writer that never stored its result would show up.
    std::atomic<int> status{1};
    std::thread writer([&] {
        size_t n = 0;
        // With no time limit and ten seconds of frames to place, this call is meant to be ended by
        // the stop below.
        status = m24_dac_write(m, frames.data(), 20000, &n, M24_WAIT_FOREVER);
    });
    // Gives the writer time to get inside its call. A second write is then refused at once as busy
    // instead of being queued behind the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m24_dac_write(m, frames.data(), 1, &written, 0), M24_ERR_BUSY);
    m24_dac_ledger l;
    // Called from another thread than the waiting write, which has to return before join can.
    EXPECT_EQ(m24_dac_stop(m, 0, 0, &l), M24_OK);
    writer.join();
    EXPECT_EQ(status.load(), M24_ERR_STOPPED);
    EXPECT_EQ(ReportValue("dac_running"), "(missing)");  // no report before the release
    Close(m);
    EXPECT_EQ(ReportValue("dac_running"), "0");
}

TEST_F(DacTest, AFailedWriteEndsTheStreamAndTheM840StreamsToo) {
    // The module text is appended to a table header with its slot, so it starts with the model key
    // and may open subtables after it.
    struct Case {
        const char* module;
        int status;  // of the writes, once the failing one is seen
    } cases[] = {
        {"model = \"M610\"\n[module.stream]\nwrite_error_at = 3\nwrite_error = 1117\n", M24_ERR_IO},
        {"model = \"M840\"\n", M24_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        Config(std::string("[[module]]\nslot = 0\n") + c.module);
        m24_module* m = Open();
        ASSERT_NE(m, nullptr);
        double rate = 0;
        ASSERT_EQ(m24_dac_start(m, 100000, &rate), M24_OK);
        EXPECT_DOUBLE_EQ(rate, 100000.0);
        std::vector<int16_t> frames(2 * 1000, 3);
        int status = M24_OK;
        // Failures may surface some writes after they happen, so up to ten writes are made and the
        // loop leaves at the first real failure.
        for (int i = 0; i < 10 && status == M24_OK; i++) {
            size_t written = 0;
            status = m24_dac_write(m, frames.data(), 1000, &written, 2000);
            // Underruns depend on timing and are not what this test looks for; left as they are,
            // they would end the loop early and spoil the comparison with the expected status.
            if (status == M24_ERR_UNDERRUN) status = M24_OK;
        }
        EXPECT_EQ(status, c.status);
        if (c.status == M24_ERR_IO) {
            unsigned long code = 0;
            EXPECT_NE(LastError(m, &code).find("write"), std::string::npos);
            EXPECT_EQ(code, 1117u);
            // Preset to 1 so that the 0 expected below must come from the call. The failure also
            // persists: a later write gives the same error until the stream is stopped.
            size_t written = 1;
            EXPECT_EQ(m24_dac_write(m, frames.data(), 1, &written, 0), M24_ERR_IO);
            EXPECT_EQ(written, 0u);
        }
        m24_dac_ledger l;
        // Stopping succeeds even after a failed write, and the ledger still holds the frames taken
        // before it.
        EXPECT_EQ(m24_dac_stop(m, 0, 0, &l), M24_OK);
        EXPECT_GT(l.written, 0);
        // The stream starts again after its stop.
        EXPECT_EQ(m24_dac_start(m, 50000, nullptr), M24_OK);
        EXPECT_EQ(m24_dac_stop(m, 0, 0, &l), M24_OK);
        Close(m);
    }
}

// The two streams share the data handle, whose cancel takes every transfer: the stop of one
// stream must not cost the other a frame.
TEST_F(DacTest, TheAdcAndTheDacStreamAtOnceAndStopApart) {
    // An ADC buffer of 160 ms: a stop of the DAC that kept the ADC's reader out while the
    // DAC's buffer plays out (650 ms) would make the module drop samples.
    Config(Module(0, "M610", "capture_dac = \"dac.wav\"\nadc_fifo_samples = 16384\n" + CountingInputs(2)));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    const size_t total = 100000;  // 2 s at 50000 frames per second: more than the module holds
    std::vector<int16_t> out(2 * total);
    // Frame 0 is (0, 0) and neighbours differ in both channels. The pairs repeat after 65536
    // frames, so the check at the end follows the order of frames and does not look them up by
    // value.
    for (size_t k = 0; k < total; k++) {
        out[2 * k] = static_cast<int16_t>(k);
        out[2 * k + 1] = static_cast<int16_t>(k * 3);
    }
    // Round 0 stops the ADC in the middle of the DAC's stream, round 1 drops the DAC's stream
    // while the ADC reads on, and round 2 lets the DAC finish before the ADC stops.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        StartCounting(m, 2, 50000, 100);
        ASSERT_EQ(m24_dac_start(m, 50000, nullptr), M24_OK);
        std::atomic<bool> adcDone{false};
        std::atomic<int64_t> adcScans{0};
        std::atomic<bool> adcOk{true};
        std::thread reader([&] {
            int64_t scan = 0;
            std::vector<int16_t> in(2 * 1000);
            for (;;) {
                size_t got = 0;
                int status = m24_adc_read(m, in.data(), 1000, &got, nullptr, 5000);
                // Scans are compared before the status is looked at, so those delivered together
                // with the final stop status are checked as well.
                for (size_t k = 0; k < got; k++, scan++)
                    if (in[2 * k] != Counted(0, scan) || in[2 * k + 1] != Counted(1, scan)) adcOk = false;
                adcScans = scan;
                if (status != M24_OK) {
                    // Being stopped is the one accepted way for a read to end; a time-out or an
                    // overrun fails the round.
                    if (status != M24_ERR_STOPPED) adcOk = false;
                    break;
                }
                // Round 1 stops the DAC while the ADC goes on for a while.
                if (round == 1 && scan > 2 * 50000) break;
            }
            adcDone = true;
        });
        size_t at = 0;
        // Round 1 offers 50000 frames, so it can never count as a complete stream in the capture.
        const size_t dacFrames = round == 1 ? total / 2 : total;
        while (at < dacFrames) {
            size_t n = std::min<size_t>(dacFrames - at, 2500), written = 0;
            int status = m24_dac_write(m, out.data() + 2 * at, n, &written, 5000);
            ASSERT_TRUE(status == M24_OK || status == M24_ERR_UNDERRUN) << status;
            at += written;
            // Round 0 stops the ADC in the middle of the DAC's stream.
            if (round == 0 && at >= total / 2 && !adcDone) {
                // The module took the first half at once: let the ADC stream for a while first.
                for (int i = 0; i < 400 && adcScans.load() < 20000; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Writes queued that the module has no room for yet: the ADC's stop cancels them.
                int queued = M24_OK;
                // A time-out of 0 never waits, so the loop fills all the room there is until a
                // write finds none. The position moves by what was taken even when the call timed
                // out; otherwise frames would be sent twice.
                while (at < total && queued != M24_ERR_TIMEOUT) {
                    size_t taken = 0;
                    queued = m24_dac_write(m, out.data() + 2 * at, std::min<size_t>(total - at, 2500), &taken, 0);
                    at += taken;
                }
                ASSERT_EQ(queued, M24_ERR_TIMEOUT);
                m24_adc_ledger al;
                EXPECT_EQ(m24_adc_stop(m, &al), M24_OK);
                // The join also guarantees that adcDone is set, so the loop does not enter this
                // block a second time.
                reader.join();
                EXPECT_EQ(al.consistent, 1);
                EXPECT_EQ(al.overruns, 0);
            }
        }
        m24_dac_ledger dl;
        if (round == 1) {
            ASSERT_EQ(m24_dac_stop(m, 0, 0, &dl), M24_OK);  // dropped, while the ADC reads on
            // The reader leaves by itself after more than 100000 scans, about two seconds, so it
            // reads on well after the DAC's stop. Joining it before the ADC's stop proves that the
            // stop did not end it.
            reader.join();
            m24_adc_ledger al;
            EXPECT_EQ(m24_adc_stop(m, &al), M24_OK);
            EXPECT_EQ(al.consistent, 1);
                EXPECT_EQ(al.overruns, 0);
        } else {
            // In round 0 this also shows that the frames whose transfers were cancelled by the
            // ADC's stop were played after all.
            ASSERT_EQ(m24_dac_stop(m, 1, 5000, &dl), M24_OK);
            EXPECT_EQ(dl.played, static_cast<int64_t>(total));
            if (round == 2) {
                m24_adc_ledger al;
                EXPECT_EQ(m24_adc_stop(m, &al), M24_OK);
                reader.join();
                EXPECT_EQ(al.consistent, 1);
                EXPECT_EQ(al.overruns, 0);
            }
        }
        EXPECT_TRUE(adcOk.load());
        // Guards against a reader that ended early and so had almost nothing to compare.
        EXPECT_GT(adcScans.load(), 10000);
    }
    Close(m);
    // Rounds 0 and 2 played every frame in order (an underrun only holds a frame longer).
    e2e::DacCapture capture = e2e::ReadDacCapture(Path("dac.wav"));
    ASSERT_TRUE(capture.ok);
    // The capture holds all three streams one after another. next is the frame expected in the
    // current stream, and complete counts the streams seen through to their last frame.
    size_t next = 0, complete = 0;
    for (size_t i = 0; i < capture.Frames(); i++) {
        int16_t c0 = capture.samples[2 * i], c1 = capture.samples[2 * i + 1];
        if (next < total && c0 == out[2 * next] && c1 == out[2 * next + 1]) {
            if (++next == total) {
                complete++;
                // Later repeats of the last frame match neither branch while next is 0, so they
                // are skipped until frame 0 of the next stream.
                next = 0;
            }
        } else if (next > 0 && !(c0 == out[2 * (next - 1)] && c1 == out[2 * (next - 1) + 1])) {
            next = c0 == out[0] && c1 == out[1] ? 1 : 0;  // a stream that was cut (round 1)
        }
    }
    EXPECT_EQ(complete, 2u);
}

TEST_F(IoTest, TtlLinesOnTheM610AndNoneOnTheM840) {
    Config(Module(0, "M610", "ttl_in = { mode = \"loopback\" }\n") + Module(1, "M840"));
    m24_module* m = Open(0);
    ASSERT_NE(m, nullptr);
    // Preset to 1 so that the 0 expected from the first read must have been stored by the call.
    uint16_t in = 1;
    ASSERT_EQ(m24_ttl_write(m, 0x1234), M24_OK);
    ASSERT_EQ(m24_ttl_read(m, &in), M24_OK);
    EXPECT_EQ(in, 0) << "outputs not driven yet";
    // The word written earlier was kept while the outputs were off and appears on the lines,
    // looped back to the inputs, once they are driven.
    ASSERT_EQ(m24_ttl_enable(m, 1), M24_OK);
    ASSERT_EQ(m24_ttl_read(m, &in), M24_OK);
    EXPECT_EQ(in, 0x1234);
    ASSERT_EQ(m24_ttl_enable(m, 0), M24_OK);
    ASSERT_EQ(m24_ttl_read(m, &in), M24_OK);
    EXPECT_EQ(in, 0);
    m24_module* n = Open(1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(m24_ttl_enable(n, 1), M24_ERR_UNSUPPORTED);
    EXPECT_EQ(m24_ttl_read(n, &in), M24_ERR_UNSUPPORTED);
    EXPECT_EQ(m24_ttl_write(n, 1), M24_ERR_UNSUPPORTED);
}

TEST_F(IoTest, UserFlashOfBothModelsIsWrittenReadAndErased) {
    Config(Module(0, "M610") + Module(1, "M840"));
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        m24_module* m = Open(slot);
        ASSERT_NE(m, nullptr);
        m24_module_info info;
        ASSERT_EQ(m24_get_info(m, &info), M24_OK);
        const size_t size = info.flash_bytes;
        std::vector<unsigned char> pattern(size), back(size);
        // Because 7 is odd, 256 successive bytes are all different. The slot shifts the pattern:
        // byte 40 is 280 modulo 256 = 24 in slot 0 and 25 in slot 1.
        for (size_t i = 0; i < size; i++) pattern[i] = static_cast<unsigned char>(i * 7 + slot);
        // The flash is read and written as a whole: one byte less or more than flash_bytes is
        // refused.
        EXPECT_EQ(m24_flash_write(m, pattern.data(), size - 1), M24_ERR_ARGUMENT);
        EXPECT_EQ(m24_flash_read(m, back.data(), size + 1), M24_ERR_ARGUMENT);
        ASSERT_EQ(m24_flash_write(m, pattern.data(), size), M24_OK);
        ASSERT_EQ(m24_flash_read(m, back.data(), size), M24_OK);
        EXPECT_EQ(back, pattern);
        Close(m);
        // Kept by the module.
        m = Open(slot);
        ASSERT_EQ(m24_flash_read(m, back.data(), size), M24_OK);
        EXPECT_EQ(back, pattern);
        ASSERT_EQ(m24_flash_erase(m), M24_OK);
        ASSERT_EQ(m24_flash_read(m, back.data(), size), M24_OK);
        // Erased flash reads as 0xFF in each byte.
        EXPECT_EQ(back, std::vector<unsigned char>(size, 0xFF));
        Close(m);
        EXPECT_EQ(ReportValue("flash_write_enabled"), "0");
    }
}

TEST_F(IoTest, AFailedFlashWriteLeavesWritesDisabled) {
    Config(Module(0, "M610", "[[module.fault]]\nop = \"WRITE_USER_FLASH\"\ntext = \"flash worn out\"\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    // 512 bytes is the whole flash of an M610, so the write passes the size check and fails in the
    // module itself.
    unsigned char data[512] = {1, 2, 3};
    EXPECT_EQ(m24_flash_write(m, data, sizeof data), M24_ERR_DEVICE);
    EXPECT_EQ(LastError(m), "WRITE_USER_FLASH: flash worn out");
    Close(m);
    // The failure must not skip the step that disables writing again.
    EXPECT_EQ(ReportValue("flash_write_enabled"), "0");
}

}  // namespace
}  // namespace m24test
