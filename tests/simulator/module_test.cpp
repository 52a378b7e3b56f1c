// The module as the small utilities see it: description, memory map, flash, TTL,
// persistence, the open lock, configuration errors, trace and report.
#include "sim_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace simtest {
namespace {

// Drives the simulated module through its public calls and checks what comes back: results, error
// text, trace, report, TTL log and captured audio. A test first writes its configuration or sets
// environment variables, then creates an instance, because these settings are picked up when a
// session starts. Changing them later in a test therefore goes with a Release and a new Open.
// Files such as the trace and the report are read only after Release or after the helper process
// has ended. Flash and description outlive a session, and the helper program stands in for a
// second process wherever sharing or locking matters.
class ModuleTest : public SimTest {};

TEST_F(ModuleTest, DefaultModuleDescribesAnM610WithDacInSlot0) {
    // No configuration at all.
    EXPECT_EQ(GetDllVersion(), 0x30003u);
    IQM610* m = Open(0);
    ASSERT_NE(m, nullptr);
    char name[32] = {};
    ASSERT_TRUE(m->GetModuleName(name));
    EXPECT_STREQ(name, "M610");
    MODULE_DESCRIPTION d{};
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    EXPECT_STREQ(d.DeviceName, "M24-610");
    EXPECT_STREQ(d.SerialNumber, "610A0001");
    EXPECT_EQ(+d.Revision, 'B');
    EXPECT_EQ(+d.ClockKHz, 48000.0);
    EXPECT_STREQ(d.FirmwareVersion, "3.10");
    EXPECT_EQ(+d.DacInstalled, 1u);
    EXPECT_EQ(+d.DacOffsetCalibration[5], 0.0);
    EXPECT_EQ(+d.DacScaleCalibration[5], 1.0);
    BYTE fw[16] = {}, dac = 0;
    ASSERT_TRUE(m->ReadModuleMemory(fw, 16, ModuleMemory::FirmwareVersionBlock));
    // The version block holds the minor number in byte 0 and the major number in byte 1, both
    // binary, so "3.10" reads as 10 and 3. The minor part is a whole number and not a decimal
    // fraction: 3.10 is newer than 3.9.
    EXPECT_EQ(fw[0], 10);
    EXPECT_EQ(fw[1], 3);
    ASSERT_TRUE(m->ReadModuleMemory(&dac, 1, ModuleMemory::DacPresent));
    EXPECT_NE(dac, 0);
    EXPECT_FALSE(m->OpenModule(1));  // nothing else answers
    EXPECT_NE(m->GetModuleHandle(), INVALID_HANDLE_VALUE) << "a failed OpenModule keeps the open module";
}

TEST_F(ModuleTest, ConfiguredModuleInSlot126) {
    Config(R"(
[[module]]
slot = 126
serial = "610Z0042"
revision = "A"
clock_khz = 24000
firmware = "3.9"
dac = false
dac_scale = [2.0, 3.0]
descriptor = "01 02 03"
)");
    m_ = static_cast<IQM610*>(CreateQInstance("m610"));
    ASSERT_NE(m_, nullptr);
    // Giving a slot moves the module instead of adding one: slots 0 to 125 all have to refuse,
    // slot 0 included, although a module answers there when nothing is configured.
    for (WORD slot = 0; slot < 126; slot++) ASSERT_FALSE(m_->OpenModule(slot));
    ASSERT_TRUE(m_->OpenModule(126));
    MODULE_DESCRIPTION d{};
    ASSERT_TRUE(m_->GET_MODULE_DESCRIPTION(&d));
    EXPECT_STREQ(d.SerialNumber, "610Z0042");
    EXPECT_EQ(+d.Revision, 'A');
    EXPECT_EQ(+d.ClockKHz, 24000.0);
    EXPECT_STREQ(d.FirmwareVersion, "3.9");
    EXPECT_EQ(+d.DacInstalled, 0u);
    EXPECT_EQ(+d.DacScaleCalibration[1], 3.0);
    // The flag starts at 1 so that the 0 expected below can only come from the read itself.
    BYTE fw[16], dac = 1, desc[128];
    ASSERT_TRUE(m_->ReadModuleMemory(fw, 16, ModuleMemory::FirmwareVersionBlock));
    // Joined as major * 256 + minor the version can be compared as one number: "3.9" gives 0x0309,
    // while "3.10" would give 0x030A and so sorts above it.
    EXPECT_EQ((fw[1] << 8) | fw[0], 0x0309);
    ASSERT_TRUE(m_->ReadModuleMemory(&dac, 1, ModuleMemory::DacPresent));
    EXPECT_EQ(dac, 0);
    ASSERT_TRUE(m_->ReadModuleMemory(desc, 128, ModuleMemory::DescriptorArea));
    EXPECT_EQ(desc[0], 1);
    EXPECT_EQ(desc[2], 3);
    // The configured descriptor has only three bytes, yet the area is read at its full 128; the
    // bytes behind the given ones read as 0.
    EXPECT_EQ(desc[3], 0);
    short c0 = 1, c1 = 2;
    // Without a DAC both ways of using it are refused: setting the two outputs directly and
    // starting the stream.
    EXPECT_FALSE(m_->DAC_SAMPLES(&c0, &c1));  // no DAC
    EXPECT_FALSE(m_->START_DAC());
}

// An instance exists here, but no module is open. Calls then have to return failure with
// ERROR_NOT_READY instead of touching module state, and unknown or null model names give no
// instance at all.
TEST_F(ModuleTest, CallsWithoutAnOpenModuleFailCleanly) {
    m_ = static_cast<IQM610*>(CreateQInstance("m610"));
    ASSERT_NE(m_, nullptr);
    EXPECT_EQ(CreateQInstance("m999"), nullptr);
    EXPECT_EQ(CreateQInstance(nullptr), nullptr);
    char name[32];
    BYTE buf[512];
    WORD w;
    ADC_PARS ap{};
    MODULE_DESCRIPTION d;
    EXPECT_FALSE(m_->GetModuleName(name));
    DWORD code = 0;
    EXPECT_NE(LastErrorText(&code).find("no module is open"), std::string::npos);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(m_->GetModuleHandle(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(m_->GET_MODULE_DESCRIPTION(&d));
    EXPECT_FALSE(m_->GET_ADC_PARS(&ap));
    EXPECT_FALSE(m_->START_ADC());
    EXPECT_FALSE(m_->TTL_IN(&w));
    EXPECT_FALSE(m_->READ_USER_FLASH(buf));
    EXPECT_FALSE(m_->ReadModuleMemory(buf, 1, ModuleMemory::DacPresent));
    // Closing is not idempotent: with no module open it reports failure, so a caller cannot take
    // its result as "the module is closed now".
    EXPECT_FALSE(m_->CloseModule());
    EXPECT_FALSE(m_->Reserved6());
    ASSERT_TRUE(m_->OpenModule(0));
    ASSERT_TRUE(m_->CloseModule());
    // After a close the instance is back in the state it had before the first open and refuses the
    // same calls, though the instance itself stays valid.
    EXPECT_FALSE(m_->START_ADC());
    EXPECT_FALSE(m_->GetModuleName(name));
}

// One access to module memory and whether it has to succeed. The count is in bytes, and the range
// address to address + count - 1 is judged as a whole.
struct MemoryCase {
    WORD address;
    WORD count;
    bool write;
    bool ok;
};

// An access passes only if its whole range lies in one area that permits the direction. The cases
// probe the edges: 16 bytes at 0x0160 end at 0x016F and pass, 17 reach 0x0170 and fail, and 2
// bytes from 0x015F fail because they start one byte early. Starting inside an area is fine, as
// with 4 bytes at 0x0164 or 0x10C8. 0x0430 can be written but not read, while 0x0DAC, 0x1080,
// 0x10C0 and 0x2780 can be read but not written. A count of 0 is refused even at a valid address.
TEST_F(ModuleTest, MemoryMapAccessRules) {
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    // The flash cases at 0x0800 include writes that have to succeed; without this they would fail
    // for the missing permission and say nothing about the address rules.
    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    const MemoryCase cases[] = {
        {0x0160, 16, false, true},  {0x0160, 16, true, true},   {0x0164, 4, true, true},   {0x0160, 17, true, false},
        {0x015F, 2, false, false},  {0x0430, 1, true, true},    {0x0430, 1, false, false}, {0x0430, 2, true, false},
        {0x0800, 512, false, true}, {0x0800, 512, true, true},  {0x09FF, 1, true, true},   {0x09FF, 2, false, false},
        {0x0A00, 1, false, false},  {0x0DAC, 1, false, true},   {0x0DAC, 1, true, false},  {0x1080, 16, false, true},
        {0x1080, 2, true, false},   {0x10C0, 20, false, true},  {0x10C8, 4, false, true},  {0x10C0, 21, false, false},
        {0x10C0, 4, true, false},   {0x2780, 128, false, true}, {0x2780, 1, true, false},  {0x2800, 1, false, false},
        {0x0000, 1, false, false},  {0x2780, 0, false, false},  {0xFFFF, 1, false, false},
    };
    for (const MemoryCase& c : cases) {
        // The extra byte keeps the vector non-empty for the case with count 0, so data() points at
        // real storage and the refusal is due to the count. The write cases store zeros, which is
        // why the parameter block is filled again before it is read back below.
        std::vector<BYTE> buf(c.count + 1u, 0);
        BOOL ok = c.write ? m->WriteModuleMemory(buf.data(), c.count, c.address)
                          : m->ReadModuleMemory(buf.data(), c.count, c.address);
        EXPECT_EQ(ok != 0, c.ok) << (c.write ? "write " : "read ") << c.count << " at 0x" << std::hex << c.address;
        if (!c.ok) {
            DWORD code = 0;
            EXPECT_FALSE(LastErrorText(&code).empty());
            EXPECT_NE(code, 0u);
        }
    }
    // The parameter block reads back what was written.
    ASSERT_TRUE(WriteDacParams(m, 3, 0x11, 1234, 4096, -3, 5));
    DacParamBlock b{};
    ASSERT_TRUE(m->ReadModuleMemory(reinterpret_cast<BYTE*>(&b), sizeof b, ModuleMemory::DacParamBlock));
    EXPECT_EQ(+b.RateDivider, 3);
    EXPECT_EQ(+b.FrameCount, 1234u);
    // A negative zero code has to survive the trip through raw bytes with its sign.
    EXPECT_EQ(+b.ZeroCode0, -3);
}

// The user flash can be written through WRITE_USER_FLASH or as plain memory from 0x0800 on. Both
// paths obey the same switch and reach the same 512 bytes, so byte n of the flash is address
// 0x0800 + n.
TEST_F(ModuleTest, FlashWritesNeedFlashWriteEnabled) {
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    BYTE byte = 0x5A;
    EXPECT_FALSE(m->WriteModuleMemory(&byte, 1, 0x0800 + 7));
    DWORD code = 0;
    EXPECT_NE(LastErrorText(&code).find("ENABLE_FLASH_WRITE"), std::string::npos);
    std::vector<BYTE> flash(512, 0x11);
    EXPECT_FALSE(m->WRITE_USER_FLASH(flash.data()));
    std::vector<BYTE> got(512);
    ASSERT_TRUE(m->READ_USER_FLASH(got.data()));
    // Byte 7 was the target of both refused writes, the single byte and the full block, so one
    // check shows that neither got through.
    EXPECT_EQ(got[7], 0xFF);  // untouched (erased)

    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    // The block write comes first and the single byte second. Byte 7 then differs from its
    // neighbour 6, which shows that the small write changed one byte only; the other order would
    // overwrite it.
    ASSERT_TRUE(m->WRITE_USER_FLASH(flash.data()));
    ASSERT_TRUE(m->WriteModuleMemory(&byte, 1, 0x0800 + 7));
    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(0));
    // The switch works in both directions: turning it off again blocks writes within the same
    // session.
    EXPECT_FALSE(m->WriteModuleMemory(&byte, 1, 0x0800 + 8));
    ASSERT_TRUE(m->READ_USER_FLASH(got.data()));
    EXPECT_EQ(got[6], 0x11);
    EXPECT_EQ(got[7], 0x5A);
    BYTE one = 0;
    ASSERT_TRUE(m->ReadModuleMemory(&one, 1, 0x0800 + 7));
    EXPECT_EQ(one, 0x5A);
}

// Stored state takes precedence over the configuration: user_flash only supplies the contents
// while nothing has been stored, and reset_state brings the configured values back.
TEST_F(ModuleTest, FlashAndDescriptionPersistAcrossSessionsUntilReset) {
    Config("[[module]]\nuser_flash = [9, 8, 7]\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    std::vector<BYTE> flash(512);
    ASSERT_TRUE(m->READ_USER_FLASH(flash.data()));
    EXPECT_EQ(flash[0], 9);
    EXPECT_EQ(flash[3], 0xFF);
    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    BYTE b = 0x42;
    // Address 0x0800 is flash byte 0, so this replaces the configured 9 and leaves the 8 behind it
    // alone.
    ASSERT_TRUE(m->WriteModuleMemory(&b, 1, 0x0800));
    MODULE_DESCRIPTION d{};
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    std::strcpy(d.SerialNumber, "610NEW");
    ASSERT_TRUE(m->WRITE_MODULE_DESCRIPTION(&d));
    Release();

    // A new session (same process) and another process see the stored state.
    m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->READ_USER_FLASH(flash.data()));
    // The configuration still says 9 for this byte. Reading 0x42 shows that the stored flash was
    // loaded and user_flash was not applied again.
    EXPECT_EQ(flash[0], 0x42);
    EXPECT_EQ(flash[1], 8);
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    EXPECT_STREQ(d.SerialNumber, "610NEW");
    Release();
    std::string out;
    EXPECT_EQ(RunHelper({"flash-first"}, &out), 0);
    // The helper prints the first flash byte in decimal: 0x42 is 66.
    EXPECT_EQ(out, "66\n");
    // This process has released its instance by now, so the helper can open the module; a held
    // module would make it fail on the lock.
    EXPECT_EQ(RunHelper({"flash-fill", "0x33"}), 0);
    m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->READ_USER_FLASH(flash.data()));
    EXPECT_EQ(flash[511], 0x33);
    Release();

    Config("[[module]]\nuser_flash = [9, 8, 7]\nreset_state = true\n");
    m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->READ_USER_FLASH(flash.data()));
    // The reset discards both what this process wrote and the helper's 0x33 fill: byte 0 is the
    // configured 9, and byte 511, which the configuration does not give, is erased again.
    EXPECT_EQ(flash[0], 9);
    EXPECT_EQ(flash[511], 0xFF);
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    EXPECT_STREQ(d.SerialNumber, "610A0001");
}

TEST_F(ModuleTest, AModuleOpenInOneProcessCannotBeOpenedByAnother) {
    // The quotes keep the paths whole when the shell that popen starts splits the command.
    std::string cmd = "'" + HelperPath() + "' hold '" + Path("held") + "'";
    FILE* holder = popen(cmd.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    // The holder creates this file to signal that it has the module. Going on earlier would race
    // with its start, and try-open could win the lock instead of being refused.
    ASSERT_TRUE(WaitFor([&] { return access(Path("held").c_str(), F_OK) == 0; }, 10000));
    // Parsing the number and printing it again drops whatever follows it in the file, such as a
    // line end, so the text can be matched inside the messages below.
    const std::string holderPid = "process " + std::to_string(std::atol(e2e::ReadFile(Path("held")).c_str()));
    std::string out;
    EXPECT_EQ(RunHelper({"try-open"}, &out), 3);
    // rfind with position 0 tests for a prefix. The message goes on with details that vary between
    // runs, so only the fixed start is compared.
    EXPECT_EQ(out.rfind("0 Module in slot 0 is already open in another process (" + holderPid + ", ", 0), 0u) << out;
    std::string err = OpenRefused();
    DWORD code = 0;
    EXPECT_NE(LastErrorText(&code).find("already open in another process"), std::string::npos);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The program may only say "not found"; the library tells which slot, module and holder.
    EXPECT_EQ(err.rfind("m24sim: slot 0 (S/N 610A0001) not opened: the module is open in " + holderPid + " (lock ", 0), 0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // pclose also waits for the holder to end, so the lock is gone before the next line tries to
    // open the module.
    pclose(holder);  // end of input: the holder releases and exits
    // The instance that was refused a moment ago can be used for the retry; a failed open does not
    // spoil it.
    EXPECT_TRUE(m_->OpenModule(0)) << LastErrorText();
}

// The log gets a line when the output word or the enable switch changes. Here that makes four:
// 0x1234 stored, outputs enabled, 0x0001 stored, outputs disabled. The repeated 0x0001 adds none.
TEST_F(ModuleTest, TtlOutputsAreDrivenOnlyWhileEnabledAndLogged) {
    Config(R"(
[[module]]
ttl_in = { mode = "loopback" }
ttl_log = "ttl.txt"
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    // Starting from 0xFFFF makes the expected 0 proof that TTL_IN wrote the variable.
    WORD in = 0xFFFF;
    ASSERT_TRUE(m->TTL_OUT(0x1234));
    ASSERT_TRUE(m->TTL_IN(&in));
    EXPECT_EQ(in, 0);  // stored, not driven
    ASSERT_TRUE(m->ENABLE_TTL_OUT(1));
    ASSERT_TRUE(m->TTL_IN(&in));
    EXPECT_EQ(in, 0x1234);
    ADC_PARS p{};
    p.ChannelCount = 1;
    p.AdcRate = 100.0;
    ASSERT_TRUE(m->SET_ADC_PARS(&p));
    ASSERT_TRUE(m->START_ADC());
    Sleep(30);
    ASSERT_TRUE(m->TTL_OUT(0x0001));
    ASSERT_TRUE(m->TTL_OUT(0x0001));  // no change, no line
    Sleep(30);
    ASSERT_TRUE(m->ENABLE_TTL_OUT(0));
    ASSERT_TRUE(m->TTL_IN(&in));
    EXPECT_EQ(in, 0);
    // Taken after the last TTL change and before the instance goes away, so it is an upper bound
    // for the index in the last log line.
    uint32_t samples = Stats().AdcSamples;
    Release();
    std::vector<std::string> lines = ReadLines(Path("ttl.txt"));
    ASSERT_EQ(lines.size(), 4u);
    // The first two changes happen before START_ADC, so they carry sample index 0.
    EXPECT_EQ(lines[0], "0 1234 0");
    EXPECT_EQ(lines[1], "0 1234 1");
    // "<adc index> <word, 4 upper-case hex digits> <enabled>"
    unsigned long ia = 0, ib = 0;
    // Each buffer has 8 bytes because %7s stores up to seven characters and a terminator.
    char wa[8] = {}, wb[8] = {};
    int ea = -1, eb = -1;
    ASSERT_EQ(std::sscanf(lines[2].c_str(), "%lu %7s %d", &ia, wa, &ea), 3) << lines[2];
    ASSERT_EQ(std::sscanf(lines[3].c_str(), "%lu %7s %d", &ib, wb, &eb), 3) << lines[3];
    EXPECT_STREQ(wa, "0001");
    EXPECT_STREQ(wb, "0001");
    EXPECT_EQ(ea, 1);
    EXPECT_EQ(eb, 0);
    EXPECT_GE(ia, 3000u);  // 30 ms at 100 kHz, at least
    // The second pause adds another 30 ms, or 3000 samples at 100 kHz, between the two changes.
    // Only lower bounds are checked, since Sleep can last longer than asked.
    EXPECT_GE(ib, ia + 3000u);
    EXPECT_LE(ib, samples);
}

TEST_F(ModuleTest, ConstantTtlInputsAndAdcParameterChecks) {
    Config("[[module]]\nttl_in = { mode = \"constant\", value = 0xBEEF }\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    WORD in = 0;
    ASSERT_TRUE(m->ENABLE_TTL_OUT(1));
    ASSERT_TRUE(m->TTL_OUT(1));
    ASSERT_TRUE(m->TTL_IN(&in));
    // A constant input ignores the outputs, even while they are enabled; in loopback mode the same
    // calls would read back 1.
    EXPECT_EQ(in, 0xBEEF);

    ADC_PARS p{};
    ASSERT_TRUE(m->GET_ADC_PARS(&p));
    EXPECT_EQ(+p.ChannelCount, 1);
    // Accepted are 1 to 128 channels and a rate above 0 and up to 500 kHz. Each limit is tried on
    // both sides: 128 passes and 129 fails, 500.0 passes and 500.1 fails.
    struct Case {
        uint16_t count;
        double rate;
        bool ok;
    } cases[] = {{0, 100.0, false}, {129, 100.0, false}, {128, 100.0, true}, {1, 0.0, false},
                 {1, -1.0, false},  {1, 500.0, true},    {1, 500.1, false},  {4, 400.0, true}};
    for (const Case& c : cases) {
        ADC_PARS q{};
        q.ChannelCount = c.count;
        q.AdcRate = c.rate;
        // An odd value in a field that is not under test, so the accepted cases also show that it
        // does not lead to a refusal.
        q.AdcWord12 = 77;
        EXPECT_EQ(m->SET_ADC_PARS(&q) != 0, c.ok) << c.count << " channels at " << c.rate;
    }
    ADC_PARS q{};
    q.ChannelCount = 2;
    // 123.4567 kHz is 123456.7 Hz, which rounds to 123457 Hz. The call writes that applied rate
    // back into the caller's record, so a caller computing times has to use the record after the
    // call and not the value it asked for.
    q.AdcRate = 123.4567;
    ASSERT_TRUE(m->SET_ADC_PARS(&q));
    EXPECT_DOUBLE_EQ(+q.AdcRate, 123.457);  // the applied rate, whole Hz
    ASSERT_TRUE(m->GET_ADC_PARS(&p));
    EXPECT_DOUBLE_EQ(+p.AdcRate, 123.457);
    EXPECT_EQ(+p.ChannelCount, 2);
    ASSERT_TRUE(m->START_ADC());
    EXPECT_FALSE(m->SET_ADC_PARS(&q));  // not while running
    ASSERT_TRUE(m->STOP_ADC());

    DAC_PARS dp{};
    ASSERT_TRUE(m->GET_DAC_PARS(&dp));
    dp.DacByte1 = 1;
    // With a rate of 200 / (n + 1) kHz, 90 cannot be met exactly: n = 1 gives 100 and n = 2 about
    // 66.7. As with the ADC, the record returns holding the rate in effect.
    dp.DacRate = 90.0;
    ASSERT_TRUE(m->SET_DAC_PARS(&dp));
    EXPECT_DOUBLE_EQ(+dp.DacRate, 100.0);  // 200 / (1 + 1)
    EXPECT_EQ(+dp.DacByte1, 1);
}

// The report is a snapshot of the session at Release, taken while the module still counts as open.
// Each value set below is distinct enough to be told apart in it.
TEST_F(ModuleTest, ReportShowsTheFinalState) {
    setenv("M24SIM_REPORT", Path("report.txt").c_str(), 1);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    short c0 = -100, c1 = 200;
    ASSERT_TRUE(m->DAC_SAMPLES(&c0, &c1));
    // The parameter is an unsigned word, so -5 travels as the bit pattern 0xFFFB and is read as
    // signed again. It replaces the 200 set on output 1 just before and leaves output 0 at -100.
    ASSERT_TRUE(m->DAC_SAMPLE(static_cast<WORD>(static_cast<int16_t>(-5)), 1));
    // Only outputs 0 and 1 exist. The refused call must not disturb either of them, which the two
    // output values in the report confirm.
    EXPECT_FALSE(m->DAC_SAMPLE(1, 2));
    ASSERT_TRUE(m->ENABLE_TTL_OUT(1));
    ASSERT_TRUE(m->TTL_OUT(0x00F0));
    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    BYTE sleep = 1;
    ASSERT_TRUE(m->WriteModuleMemory(&sleep, 1, ModuleMemory::SleepByte));
    ASSERT_TRUE(WriteDacParams(m, 3, 0x01, 999, 4096, 11, 12));
    IoRing reads(m->GetModuleHandle(), 2, 64);  // left pending: the ADC never starts
    ASSERT_TRUE(reads.Read(0));
    ASSERT_TRUE(reads.Read(1));
    Release();
    EXPECT_EQ(ReportValue("pending_requests"), "2");
    EXPECT_EQ(ReportValue("module_open"), "1");
    EXPECT_EQ(ReportValue("dac_output0"), "-100");
    EXPECT_EQ(ReportValue("dac_output1"), "-5");
    EXPECT_EQ(ReportValue("dac_running"), "0");
    // The report prints numbers in decimal: 0x00F0 is 240.
    EXPECT_EQ(ReportValue("ttl_out"), "240");
    EXPECT_EQ(ReportValue("ttl_enabled"), "1");
    EXPECT_EQ(ReportValue("flash_write_enabled"), "1");
    EXPECT_EQ(ReportValue("sleep"), "1");
    EXPECT_EQ(ReportValue("dac_rate_divider"), "3");
    // These values come from the parameter block as written; the DAC was never started, so the
    // report does not depend on a running stream.
    EXPECT_EQ(ReportValue("dac_frame_count"), "999");
    EXPECT_EQ(ReportValue("dac_block_frames"), "4096");
    EXPECT_EQ(ReportValue("dac_zero_code1"), "12");
}

// The helper ends in the middle of a stream without ReleaseInstance. The report and the capture
// file still have to be complete, and the module has to be free for the next process.
TEST_F(ModuleTest, ExitWithoutReleaseLeavesReportAndValidCapture) {
    Config("[[module]]\ncapture_dac = \"dac.wav\"\n");
    setenv("M24SIM_REPORT", Path("report.txt").c_str(), 1);
    EXPECT_EQ(RunHelper({"exit-streaming"}), 0);
    EXPECT_EQ(ReportValue("module_open"), "1");
    EXPECT_EQ(ReportValue("dac_running"), "1");
    // In hexadecimal the word is 0xA5 and the flags below are 0x11.
    EXPECT_EQ(ReportValue("ttl_out"), "165");
    EXPECT_EQ(ReportValue("dac_flags"), "17");
    Wav wav = ReadWav(Path("dac.wav"));
    EXPECT_EQ(wav.rate, 100000u);
    // 300 ms would be 30000 frames; the low limit leaves room for a slow machine while still
    // proving that the stream ran.
    ASSERT_GE(wav.Frames(), 1000u);  // 300 ms at 100 kHz, the header fixed up at exit
    // Frames hold two interleaved samples, so 2 * f picks the first channel. The expected values
    // run 1, 2, 3, 4, 1 and so on, so a lost or repeated frame breaks the pattern at once.
    for (size_t f = 0; f < wav.Frames(); f++) ASSERT_EQ(wav.samples[2 * f], static_cast<int16_t>(f % 4 + 1));
    // The module lock went with the process.
    std::string out;
    // Exit code 0 means that the helper could open the module; while another process holds it, the
    // same command returns 3.
    EXPECT_EQ(RunHelper({"try-open"}, &out), 0);
}

// The whole file is compared, so an extra call, a missing one or a changed format fails the test.
// Even Open must add nothing beyond creating the instance and opening the slot.
TEST_F(ModuleTest, TraceRecordsEveryCallInAFixedFormat) {
    // Set before GetDllVersion because that call is already expected as the first line of the
    // trace.
    setenv("M24SIM_TRACE", Path("trace.txt").c_str(), 1);
    EXPECT_EQ(GetDllVersion(), 0x30003u);
    IQM610* m = Open(0);
    ASSERT_NE(m, nullptr);
    BYTE desc[128];
    ASSERT_TRUE(m->ReadModuleMemory(desc, 128, ModuleMemory::DescriptorArea));
    BYTE one = 1;
    ASSERT_TRUE(m->WriteModuleMemory(&one, 1, ModuleMemory::SleepByte));
    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    ASSERT_TRUE(m->TTL_OUT(0x0001));
    EXPECT_FALSE(m->OpenModule(7));
    LAST_ERROR_INFO info{};
    // The first read delivers the failed open, code 1167, and clears it; the second finds nothing
    // left and gives code 100, "No error". Both reads succeed and both are traced.
    ASSERT_TRUE(m->GetLastErrorText(&info));
    ASSERT_TRUE(m->GetLastErrorText(&info));  // reading cleared it
    EXPECT_EQ(+info.ErrorCode, 100u);
    Release();
    // Failed calls are logged like the others, with result 0. Writes show their data bytes, while
    // reads show only count and address.
    std::vector<std::string> want = {
        "GetDllVersion() = 0x00030003",
        "CreateQInstance(\"m610\") = ok",
        "OpenModule(slot=0) = 1",
        "ReadModuleMemory(count=128, address=0x2780) = 1",
        "WriteModuleMemory(count=1, address=0x0430, data=01) = 1",
        "ENABLE_FLASH_WRITE(enable=1) = 1",
        "TTL_OUT(value=0x0001) = 1",
        "OpenModule(slot=7) = 0",
        "GetLastErrorText(code=1167, text=\"No module answers in slot 7\") = 1",
        "GetLastErrorText(code=100, text=\"No error\") = 1",
        "ReleaseInstance() = 1",
    };
    EXPECT_EQ(ReadLines(Path("trace.txt")), want);
}

// A trace path that names no regular file (a FIFO nobody reads, a directory) is refused at
// the first call with one line on standard error, without waiting; the calls go on untraced.
TEST_F(ModuleTest, TraceFileThatIsNoRegularFileIsRefusedOnce) {
    const std::string fifo = Path("trace.fifo"), dir = Path("trace.dir");
    // Opening a FIFO for writing normally blocks until somebody reads it. Nobody does here, so a
    // plain open would hang this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const auto& c : {std::make_pair(fifo, "a FIFO"), std::make_pair(dir, "a directory")}) {
        SCOPED_TRACE(c.first);
        setenv("M24SIM_TRACE", c.first.c_str(), 1);
        ::testing::internal::CaptureStderr();
        IQM610* m = Open(0);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->START_ADC());
        Release();
        // The complete error output is compared after several calls, so a message repeated on each
        // call would fail here. START_ADC succeeding shows that a lost trace does not stop the
        // module.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "m24sim: " + c.first + ": the trace file is " + c.second + "; no call trace is written\n");
    }
    unsetenv("M24SIM_TRACE");
}

TEST_F(ModuleTest, TraceIoAddsDataHandleRequests) {
    // trace_io has to stand before the module header: in TOML a key after a table header belongs
    // to that table.
    Config("trace_io = true\n[[module]]\n");
    setenv("M24SIM_TRACE", Path("trace.txt").c_str(), 1);
    IQM610* m = Open(0);
    ASSERT_NE(m, nullptr);
    HANDLE h = m->GetModuleHandle();
    OVERLAPPED ov{};
    int16_t buf[320];
    // The ADC is not running, so no data can arrive. The request stays pending, which ReadFile
    // reports as FALSE just as it does a real error; the trace is what tells the two apart.
    EXPECT_FALSE(ReadFile(h, buf, 640, nullptr, &ov));
    EXPECT_FALSE(ReadFile(h, buf, 3, nullptr, &ov));  // odd byte count: refused
    EXPECT_TRUE(CancelIo(h));
    Release();
    std::vector<std::string> lines = ReadLines(Path("trace.txt"));
    // The three lines skipped at the front are CreateQInstance, OpenModule and GetModuleHandle.
    std::vector<std::string> io(lines.begin() + 3, lines.end() - 1);  // after GetModuleHandle, before ReleaseInstance
    std::vector<std::string> want = {"ReadFile(bytes=640) = pending 1", "ReadFile(bytes=3) = error 87", "CancelIo() = 1"};
    EXPECT_EQ(io, want);
}

TEST_F(ModuleTest, EmptyModuleListAnswersNoSlot) {
    // An empty list is not the same as no configuration: leaving the module out gives the default
    // one in slot 0, while this leaves all slots empty.
    Config("library_version = \"3.3\"\nmodule = []\n");
    setenv("M24SIM_TRACE", Path("trace.txt").c_str(), 1);
    m_ = static_cast<IQM610*>(CreateQInstance("m610"));
    ASSERT_NE(m_, nullptr);
    for (WORD slot = 0; slot <= LastSlot; slot++) ASSERT_FALSE(m_->OpenModule(slot));
    Release();
    std::vector<std::string> lines = ReadLines(Path("trace.txt"));
    size_t opens = 0;
    // The comparison adds 1 for a line that starts as an OpenModule call and also ends in a
    // failure, and 0 otherwise.
    for (const std::string& l : lines) opens += l.rfind("OpenModule(slot=", 0) == 0 && l.find(") = 0") != std::string::npos;
    // Slots 0 to 126 make 127 attempts, one trace line each.
    EXPECT_EQ(opens, 127u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ReleaseInstance() = 1");
}

struct BadConfig {
    const char* text;
    const char* where;  // ":line: key" expected in the message
};

TEST_F(ModuleTest, BadConfigurationGivesOneClearMessageAndNoInstance) {
    // An error in a value is reported at the line of its key. A missing op or a clash of at, from
    // and always belongs to no single line, so it is reported at the header of the fault table,
    // and the clash is always named under "at", even when only from and always are given. A slot
    // used twice is charged to the second module. The unterminated string stops the parser before
    // there is a key to name, so only its line is expected.
    const BadConfig cases[] = {
        {"library_versoin = \"3.3\"\n", ":2: library_versoin: unknown key"},
        {"engine_stall_us = -1\n", ":2: engine_stall_us: value -1 out of range"},
        {"[[module]]\nclock_kz = 1\n", ":3: module[0].clock_kz: unknown key"},
        {"[[module]]\nclock_khz = \"fast\"\n", ":3: module[0].clock_khz: expected a number"},
        {"[[module]]\nslot = 200\n", ":3: module[0].slot: value 200 out of range"},
        {"[[module]]\nslot = 1\n[[module]]\nslot = 1\n", ":5: module[1].slot: slot 1 is used twice"},
        {"[[module]]\n[[module.input]]\nchannel = 0\nkind = \"triangle\"\n", ":5: module[0].input[0].kind: unknown kind"},
        {"[[module]]\n[[module.input]]\nchannel = 32\nkind = \"dc\"\n", ":4: module[0].input[0].channel: value 32"},
        {"[[module]]\n[[module.fault]]\nop = \"START_ADCX\"\n", ":4: module[0].fault[0].op: unknown operation"},
        {"[[module]]\nfirmware = \"three\"\n", ":3: module[0].firmware: expected \"major.minor\""},
        {"[[module]]\n[module.stream]\nread_stall_frm = 3\n", ":4: module[0].stream.read_stall_frm: unknown key"},
        {"[[module]]\nserial = \"unterminated\n", ":3:"},
        {"[[module]]\ndescriptor = \"0G\"\n", ":3: module[0].descriptor: not a hex digit"},
        {"[[module]]\nclock_khz = nan\n", ":3: module[0].clock_khz: value nan is not a finite number"},
        {"[[module]]\nclock_khz = inf\n", ":3: module[0].clock_khz: value inf is not a finite number"},
        {"[[module]]\nclock_khz = -48000\n", ":3: module[0].clock_khz: value -48000 out of range 1000..200000"},
        {"[[module]]\nclock_khz = 1e300\n", ":3: module[0].clock_khz: value 1e+300 out of range"},
        {"[[module]]\nclock_khz = 0.0\n", ":3: module[0].clock_khz: value 0 out of range"},
        {"[[module]]\n[[module.input]]\nchannel = 0\nkind = \"sine\"\namplitude = -inf\n",
         ":6: module[0].input[0].amplitude: value -inf is not a finite number"},
        {"[[module]]\n[[module.input]]\nchannel = 0\nkind = \"sine\"\nfrequency = -1.0\n",
         ":6: module[0].input[0].frequency: value -1 out of range 0..1e+07"},
        {"[[module]]\n[[module.input]]\nchannel = 0\nkind = \"sine\"\nphase = 400.0\n",
         ":6: module[0].input[0].phase: value 400 out of range -360..360"},
        {"[[module]]\n[[module.input]]\nchannel = 0\nkind = \"square\"\nduty = 1.5\n",
         ":6: module[0].input[0].duty: value 1.5 out of range 0..1"},
        {"[[module]]\n[[module.input]]\nchannel = 0\nkind = \"loopback\"\ngain = nan\n",
         ":6: module[0].input[0].gain: value nan is not a finite number"},
        {"[[module]]\ndac_scale = [1.0, \"x\"]\n", ":3: module[0].dac_scale: expected a number"},
        {"[[module]]\n[[module.fault]]\nop = \"START_ADC\"\nat = 1\nalways = true\n",
         ":3: module[0].fault[0].at: give only one of at, from and always"},
        {"[[module]]\n[[module.fault]]\nop = \"START_ADC\"\nat = 2\nfrom = 3\n",
         ":3: module[0].fault[0].at: give only one of at, from and always"},
        {"[[module]]\n[[module.fault]]\nop = \"START_ADC\"\nfrom = 2\nalways = true\n",
         ":3: module[0].fault[0].at: give only one of at, from and always"},
        {"[[module]]\n[[module.fault]]\nat = 1\n", ":3: module[0].fault[0].op: missing (the operation to fail)"},
        {"[[fault]]\nalways = true\n", ":2: fault[0].op: missing (the operation to fail)"},
        {"[[module]]\nmodel = \"M620\"\n", ":3: module[0].model: unsupported model \"M620\" (M610, M840)"},
        {"[[module]]\nname = \"M610-with-a-long\"\n", ":3: module[0].name: longer than 15 characters"},
        {"[[module]]\nserial = \"610A00010002000X\"\n", ":3: module[0].serial: longer than 15 characters"},
        {"[[module]]\ndescriptor = \"01 02 0\"\n", ":3: module[0].descriptor: odd number of hex digits"},
        // A version the file asks for is not taken from a file that is refused.
        {"library_version = \"3.2\"\nengine_stall_us = -1\n", ":3: engine_stall_us: value -1 out of range"},
    };
    for (const BadConfig& c : cases) {
        Config(c.text);
        ::testing::internal::CaptureStderr();
        // The version call still answers, with the built-in 3.3, whatever the file says.
        EXPECT_EQ(GetDllVersion(), 0x30003u);
        void* p = CreateQInstance("m610");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, nullptr) << c.text;
        std::string file = Path("sim.toml");
        // The message has to start with the full path followed directly by line and key; text
        // after the expected part may vary.
        EXPECT_EQ(err.rfind("m24sim: " + file + c.where, 0), 0u) << "config:\n" << c.text << "message: " << err;
        // One line end means that checking stops at the first error and that the earlier version
        // call printed nothing.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    setenv("M24SIM_CONFIG", Path("missing.toml").c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CreateQInstance("m610"), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("missing.toml"), std::string::npos);
}

// Whatever M24SIM_CONFIG names that is not a configuration file is refused at once, with one
// line: nothing blocks, nothing grows without bound.
TEST_F(ModuleTest, AConfigurationPathThatIsNoFileIsRefused) {
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    // Without a writer, a plain open of this FIFO for reading would wait forever; /dev/zero is the
    // opposite case, as it never reaches an end.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    {
        // The inner scope closes the stream, so the whole file is on disk before the library looks
        // at it.
        std::ofstream big(Path("big.toml"));
        // A comment of 2 + 1048576 + 1 bytes is valid TOML and only 3 bytes over the limit, so
        // size is the sole reason for the refusal.
        big << "# " << std::string(1 << 20, 'x') << "\n";
    }
    const std::pair<std::string, std::string> cases[] = {
        {Path("dir"), "the configuration file is a directory"},
        {"/dev/zero", "the configuration file is a character device"},
        {Path("fifo"), "the configuration file is a FIFO"},
        {Path("big.toml"), "the configuration file is larger than 1048576 bytes"},
        {Path("missing.toml"), "the configuration file cannot be read: No such file or directory"},
    };
    for (const auto& [path, reason] : cases) {
        // The path is looked up afresh for each instance, so one process can go through the cases
        // in turn.
        setenv("M24SIM_CONFIG", path.c_str(), 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(CreateQInstance("m610"), nullptr) << path;
        std::string err = ::testing::internal::GetCapturedStderr();
        // Comparing the whole output shows that each case gives one line and nothing else.
        EXPECT_EQ(err, "m24sim: " + path + ": " + reason + "\n");
    }
}

}  // namespace
}  // namespace simtest
