// Injected faults: failing operations, failing and stalling transfers, an unplugged module.
#include "sim_fixture.h"

#include <cstring>
#include <string>

namespace simtest {
namespace {

// Drives a simulated module whose configuration tells it which calls and transfers go wrong, and
// checks that exactly those do. Each test first writes the configuration, then creates the module
// and makes its calls in a fixed order. That order matters, because faults are selected by
// counting calls or requests from one, so an added or removed call shifts which one is hit.
// Transfers are overlapped requests submitted through rings of buffers and waited for one by one,
// with both the byte count and the error checked.
class FaultTest : public SimTest {};

// Covers the three ways to select calls: "at" hits one call only, "from" hits that call and the
// later ones, and "always" hits every one.
TEST_F(FaultTest, NthCallFromNthCallAndAlways) {
    Config(R"(
[[module]]
[[module.fault]]
op = "START_ADC"
at = 2
error = 1234
text = "ADC start failed"
[[module.fault]]
op = "STOP_ADC"
from = 2
[[module.fault]]
op = "GetModuleName"
always = true
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->START_ADC());
    EXPECT_FALSE(m->START_ADC());
    DWORD code = 0;
    EXPECT_EQ(LastErrorText(&code), "ADC start failed");
    EXPECT_EQ(code, 1234u);
    // The third start works again, since "at = 2" covers the second call alone.
    EXPECT_TRUE(m->START_ADC());
    EXPECT_TRUE(m->STOP_ADC());
    EXPECT_FALSE(m->STOP_ADC());
    EXPECT_FALSE(m->STOP_ADC());
    // This fault gives neither text nor error, so the defaults apply: a message naming the
    // operation, and code 31.
    EXPECT_EQ(LastErrorText(&code), "Injected failure of STOP_ADC");
    EXPECT_EQ(code, 31u);
    char name[32];
    EXPECT_FALSE(m->GetModuleName(name));
    EXPECT_FALSE(m->GetModuleName(name));
}

// A fault with an address or value applies only to calls that match it, and "at" counts only those
// matching calls.
TEST_F(FaultTest, FaultsRestrictedByAddressOrValue) {
    Config(R"(
[[module]]
[[module.fault]]
op = "ReadModuleMemory"
address = 0x10C0
at = 2
[[module.fault]]
op = "WriteModuleMemory"
address = 0x0430
[[module.fault]]
op = "ENABLE_FLASH_WRITE"
value = 0
[[module.fault]]
op = "OpenModule"
value = 0
at = 1
)");
    // The instance is created by hand because its first OpenModule is meant to fail and is then
    // repeated on the same object.
    m_ = static_cast<IQM610*>(CreateQInstance("m610"));
    ASSERT_NE(m_, nullptr);
    EXPECT_FALSE(m_->OpenModule(0));
    ASSERT_TRUE(m_->OpenModule(0));
    IQM610* m = m_;
    BYTE buf[128];
    EXPECT_TRUE(m->ReadModuleMemory(buf, 128, ModuleMemory::DescriptorArea));
    EXPECT_TRUE(m->ReadModuleMemory(buf, 20, ModuleMemory::StatisticsBlock));
    EXPECT_TRUE(m->ReadModuleMemory(buf, 128, ModuleMemory::DescriptorArea));  // does not count
    // This is the fourth memory read but the second at the fault's address, so it is the one that
    // fails; the next read there succeeds.
    EXPECT_FALSE(m->ReadModuleMemory(buf, 20, ModuleMemory::StatisticsBlock));
    EXPECT_TRUE(m->ReadModuleMemory(buf, 20, ModuleMemory::StatisticsBlock));
    BYTE one = 1;
    // With an address but no count given, the fault hits the first matching write already.
    EXPECT_FALSE(m->WriteModuleMemory(&one, 1, ModuleMemory::SleepByte));
    EXPECT_TRUE(WriteDacParams(m, 1, 1, 0, 320));
    EXPECT_TRUE(m->ENABLE_FLASH_WRITE(1));
    // Only the value 0 fails; enabling works both before and after it.
    EXPECT_FALSE(m->ENABLE_FLASH_WRITE(0));
    EXPECT_TRUE(m->ENABLE_FLASH_WRITE(1));
}

TEST_F(FaultTest, LibraryLevelFaultsAndVersion) {
    Config(R"(
library_version = "3.4"
[[fault]]
op = "CreateQInstance"
at = 1
[[fault]]
op = "GetModuleHandle"
[[module]]
)");
    // The version packs major and minor into 16-bit halves: "3.4" is 3 << 16 | 4, or 0x30004.
    EXPECT_EQ(GetDllVersion(), 0x30004u);
    // Uses up the one failing creation, so the Open below gets its instance.
    EXPECT_EQ(CreateQInstance("m610"), nullptr);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetModuleHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(LastErrorText(), "Injected failure of GetModuleHandle");
}

// Read faults go by request number from one, while ring slots count from zero: the short read,
// request 2, is slot 1, and the errors from request 4 on start at slot 3.
TEST_F(FaultTest, ReadErrorsShortReadsAndRefusedSubmissions) {
    Config(R"(
[[module]]
[[module.input]]
channel = 0
kind = "counter"
[module.stream]
read_short = 2
read_short_bytes = 100
read_error_from = 4
read_error = 23
read_submit_error_from = 6
submit_error = 1167
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ADC_PARS p{};
    p.ChannelCount = 1;
    p.AdcRate = 100.0;
    ASSERT_TRUE(m->SET_ADC_PARS(&p));
    IoRing ring(m->GetModuleHandle(), 5, 400);
    // All five reads are queued before the ADC starts, which fixes their numbers and leaves no gap
    // in the data between them.
    for (size_t i = 0; i < 5; i++) ASSERT_TRUE(ring.Read(i));
    ASSERT_TRUE(m->START_ADC());
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(ring.Wait(0, 5000, &bytes, &error));
    EXPECT_EQ(bytes, 400u);
    EXPECT_EQ(error, ERROR_SUCCESS);
    ASSERT_TRUE(ring.Wait(1, 5000, &bytes, &error));
    EXPECT_EQ(bytes, 100u);  // short
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(ring.Buffer(1)[0], 200);  // continues where the first read ended
    ASSERT_TRUE(ring.Wait(2, 5000, &bytes, &error));
    // The counter input makes lost samples visible. Slot 0 takes 400 bytes, samples 0 to 199; the
    // short read takes 100 bytes, samples 200 to 249; so slot 2 must begin at 250.
    EXPECT_EQ(ring.Buffer(2)[0], 250);
    ASSERT_TRUE(ring.Wait(3, 5000, &bytes, &error));
    EXPECT_EQ(error, 23u);
    ASSERT_TRUE(ring.Wait(4, 5000, &bytes, &error));
    EXPECT_EQ(error, 23u);
    // The sixth submission is refused by ReadFile itself.
    OVERLAPPED ov{};
    int16_t buf[10];
    // The refusal comes at once, with a code other than pending, so no request remains that would
    // still use this local buffer and OVERLAPPED.
    EXPECT_FALSE(ReadFile(m->GetModuleHandle(), buf, sizeof buf, nullptr, &ov));
    EXPECT_EQ(GetLastError(), 1167u);
}

// The first read completes normally, while the second read and the first write stay pending until
// they are cancelled.
TEST_F(FaultTest, StalledRequestsEndOnlyWithCancelIo) {
    Config(R"(
[[module]]
[module.stream]
read_stall_from = 2
write_stall_from = 1
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ADC_PARS p{};
    p.ChannelCount = 1;
    p.AdcRate = 100.0;
    ASSERT_TRUE(m->SET_ADC_PARS(&p));
    HANDLE h = m->GetModuleHandle();
    IoRing reads(h, 2, 200);
    IoRing writes(h, 1, 400);
    ASSERT_TRUE(reads.Read(0));
    ASSERT_TRUE(reads.Read(1));
    ASSERT_TRUE(writes.Write(0));
    ASSERT_TRUE(m->START_ADC());
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(reads.Wait(0, 5000, &bytes, &error));
    EXPECT_EQ(bytes, 200u);
    // The wait has to time out: the first read of the same size has already completed, so only the
    // stall holds this one back.
    EXPECT_FALSE(reads.Wait(1, 300, &bytes, &error));
    // One millisecond is enough here, as the write has already been pending throughout the waits
    // above.
    EXPECT_FALSE(writes.Wait(0, 1, &bytes, &error));
    // One cancel on the handle must end the requests of both directions.
    ASSERT_TRUE(CancelIo(h));
    ASSERT_TRUE(reads.Wait(1, 5000, &bytes, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    ASSERT_TRUE(writes.Wait(0, 5000, &bytes, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The unary plus passes the counter's value instead of binding a reference to the field.
    EXPECT_EQ(+Stats().AdcOverruns, 0u) << "the FIFO still has room";
}

TEST_F(FaultTest, WriteErrorsFailInOrder) {
    Config("[[module]]\n[module.stream]\nwrite_error_from = 2\nwrite_error = 29\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    IoRing ring(m->GetModuleHandle(), 3, 400);
    for (size_t i = 0; i < 3; i++) ASSERT_TRUE(ring.Write(i));
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(ring.Wait(0, 5000, &bytes, &error));
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(bytes, 400u);
    for (size_t i = 1; i < 3; i++) {
        // Requests 2 and 3 sit in slots 1 and 2; each must report the configured error and no
        // bytes moved.
        ASSERT_TRUE(ring.Wait(i, 5000, &bytes, &error));
        EXPECT_EQ(error, 29u);
        EXPECT_EQ(bytes, 0u);
    }
    // Odd sizes are refused at submission.
    OVERLAPPED ov{};
    int16_t buf[3] = {};
    // Six bytes are three 16-bit samples, one and a half of the four-byte DAC frames. The size
    // error must win over the configured 29, which would otherwise apply to this fourth write as
    // well.
    EXPECT_FALSE(WriteFile(m->GetModuleHandle(), buf, 6, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FaultTest, UnpluggedModuleFailsPendingRequestsAndEveryLaterCall) {
    Config("[[module]]\n[module.stream]\nunplug_after_ms = 200\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    HANDLE h = m->GetModuleHandle();
    IoRing ring(h, 1, 200);
    ASSERT_TRUE(ring.Read(0));  // the ADC is not running: stays pending
    DWORD bytes = 0, error = 0;
    // The read can end only through the unplugging after 200 ms; the long limit merely allows for
    // a slow machine.
    ASSERT_TRUE(ring.Wait(0, 10000, &bytes, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(m->START_ADC());
    DWORD code = 0;
    EXPECT_NE(LastErrorText(&code).find("disconnected"), std::string::npos);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    char name[32];
    EXPECT_FALSE(m->GetModuleName(name));
    // A new handle is no longer given out, and the ring's read below shows that the one obtained
    // earlier stops accepting requests too.
    EXPECT_EQ(m->GetModuleHandle(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ring.Read(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

// An unplug time far away, up to the largest the key takes, never comes early: the module
// keeps streaming (the time is not multiplied out into an overflow).
TEST_F(FaultTest, UnplugTimeUpToTheLargestKeepsTheModulePlugged) {
    // In nanoseconds the first value would be 9.3e18, just above the signed 64-bit maximum of
    // about 9.22e18; the second is that maximum itself, already in milliseconds.
    for (const char* ms : {"9300000000000", "9223372036854775807"}) {
        SCOPED_TRACE(ms);
        Config(std::string("[[module]]\n[module.stream]\nunplug_after_ms = ") + ms + "\n");
        IQM610* m = Open();
        ASSERT_NE(m, nullptr);
        IoRing ring(m->GetModuleHandle(), 1, 200);
        ASSERT_TRUE(m->START_ADC());
        ASSERT_TRUE(ring.Read(0));
        DWORD bytes = 0, error = 0;
        ASSERT_TRUE(ring.Wait(0, 10000, &bytes, &error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(bytes, 200u);
        EXPECT_TRUE(m->STOP_ADC());
        // Lets go of this round's module before the next round writes another configuration and
        // opens a new one.
        Release();
    }
}

// The DAC capture meets a file-size limit that is not a whole number of frames (as a full
// disk would stop it): the capture ends there and says so on standard error, and the file
// keeps whole frames with a header that counts exactly those.
TEST_F(FaultTest, DacCaptureThatCannotBeWrittenEndsWithAConsistentFileAndAMessage) {
    const std::string wav = Path("dac.wav");
    Config("[[module]]\ncapture_dac = \"" + wav + "\"\n");
    std::string out;
    // The helper runs as a separate process, so the file-size limit does not touch the test
    // program, and its output can be compared as a whole.
    ASSERT_EQ(RunHelper({"capture-limited", "100001"}, &out), 0) << out;
    Wav w = ReadWav(wav);
    const std::string data = e2e::ReadFile(wav);
    ASSERT_GT(w.Frames(), 0u);
    // The header takes 44 bytes and a frame 4. Under the limit of 100001 bytes at most 24989 whole
    // frames fit, since 44 + 24989 * 4 = 100000.
    EXPECT_EQ(data.size(), 44 + w.Frames() * 4);
    EXPECT_LE(data.size(), 100001u);
    uint32_t riff = 0;
    std::memcpy(&riff, data.data() + 4, 4);
    // The RIFF size at offset 4 leaves out the first 8 bytes of the file, so it is the 36
    // remaining header bytes plus the data.
    EXPECT_EQ(riff, 36 + w.Frames() * 4);
    EXPECT_EQ(out, "m24sim: cannot write the DAC capture " + wav + ": File too large; the capture ends after " +
                       std::to_string(w.Frames()) + " frames\n");
    // The helper's cyclic period: (1, -1), (2, -2), (3, -3), (4, -4), ...
    for (size_t f = 0; f < w.Frames(); f++) {
        // Frame 5 gives 5 % 4 + 1 = 2, so the pair must be (2, -2); a dropped or repeated frame
        // would break the pattern from there on.
        ASSERT_EQ(w.samples[2 * f], static_cast<int16_t>(f % 4 + 1)) << "frame " << f;
        // The remainder is unsigned; converting it to int first makes the negation a signed one.
        ASSERT_EQ(w.samples[2 * f + 1], static_cast<int16_t>(-(static_cast<int>(f % 4) + 1))) << "frame " << f;
    }
}

// One-shot request faults hit only the numbered request; a failing cancel still cancels.
TEST_F(FaultTest, OneShotRequestFaultsAndAFailingCancel) {
    Config(R"(
[[module]]
name = "M610X"
[module.stream]
read_submit_error_at = 1
read_error_at = 3
read_error = 23
write_submit_error_at = 2
cancel_error_from = 2
cancel_error = 1167
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    char name[32] = {};
    ASSERT_TRUE(m->GetModuleName(name));
    EXPECT_STREQ(name, "M610X");
    ADC_PARS p{};
    p.ChannelCount = 1;
    p.AdcRate = 100.0;
    ASSERT_TRUE(m->SET_ADC_PARS(&p));
    HANDLE h = m->GetModuleHandle();
    IoRing reads(h, 4, 200);
    // A refused submission still uses up its number, so slot 2 below is request 3, the one set to
    // fail.
    EXPECT_FALSE(reads.Read(0));  // request 1 refused
    ASSERT_TRUE(reads.Read(1));   // request 2
    ASSERT_TRUE(reads.Read(2));   // request 3 completes with an error
    ASSERT_TRUE(reads.Read(3));   // request 4
    IoRing writes(h, 3, 400);
    EXPECT_TRUE(writes.Write(0));
    // Writes are numbered separately from reads: this is write 2, and the writes before and after
    // it are accepted.
    EXPECT_FALSE(writes.Write(1));
    EXPECT_TRUE(writes.Write(2));
    ASSERT_TRUE(m->START_ADC());
    DWORD bytes = 0, error = 0;
    // Waiting starts at slot 1, because slot 0 was refused and has nothing to complete.
    ASSERT_TRUE(reads.Wait(1, 5000, &bytes, &error));
    EXPECT_EQ(error, ERROR_SUCCESS);
    ASSERT_TRUE(reads.Wait(2, 5000, &bytes, &error));
    EXPECT_EQ(error, 23u);
    ASSERT_TRUE(reads.Wait(3, 5000, &bytes, &error));
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(bytes, 200u);
    // The first cancel succeeds, the second reports failure but still ends the request (a
    // read of seconds of samples, so that it is surely still pending).
    EXPECT_TRUE(CancelIo(h));
    IoRing longRead(h, 1, 1 << 20);
    ASSERT_TRUE(longRead.Read(0));
    EXPECT_FALSE(CancelIo(h));
    EXPECT_EQ(GetLastError(), 1167u);
    // The request must finish even though the cancel reported failure; until it does, the ring's
    // buffer is still in use by the device.
    ASSERT_TRUE(longRead.Wait(0, 5000, &bytes, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

}  // namespace
}  // namespace simtest
