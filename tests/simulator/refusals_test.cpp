// What the simulated M840 and M610 refuse, one call at a time: each row brings about exactly
// one reason for a refusal in a call whose arguments are otherwise valid, checks that call's
// own error code and text, then takes the reason away and sees the same call succeed, so a
// row fails when the check it names is missing.
#include "sim_fixture.h"

#include "devaccess/qusbapi_m840.h"

#include <functional>
#include <string>

namespace simtest {
namespace {

// The last failure as "<code> <text>", which reading clears.
template <typename Interface>
std::string ErrorOf(Interface* m) {
    LAST_ERROR_INFO info{};
    if (m == nullptr || !m->GetLastErrorText(&info)) return "(no error text)";
    return std::to_string(info.ErrorCode) + " " + info.ErrorText;
}

// A row: `cause` brings the refusal about (after opening), `call` must then fail with `error`
// ("<code> <text>"), and after `cure` the same call must succeed. A null `cure`: the
// configuration line `config` alone makes the refusal, and a module without it takes the call.
template <typename Interface, typename Args>
struct Refusal {
    using Step = std::function<void(Interface*, Args&)>;
    using Call = std::function<QBOOL(Interface*, Args&)>;
    const char* what;
    const char* config;  // added to the module's table
    Step cause;
    Call call;
    std::string error;
    Step cure;
};

// ---- M840 ----------------------------------------------------------------------------------

// The arguments of a row's call, valid as they stand: two channels at 200 kHz with the
// whole ADC buffer, the DAC at 100 kHz in the buffer behind it.
struct M840Args {
    M840_ADC_PARS adc{};
    M840_DAC_PARS dac{};
    bool null = false;  // pass a null record instead
    WORD slot = 0;
    WORD address = 255;  // flash word
    WORD channel = 1;    // DAC channel
    M840Args() {
        adc.ClockOutputEnable = 0;
        adc.ChannelCount = 2;
        adc.ChannelList[0] = 0;
        adc.ChannelList[1] = 1;
        adc.AdcRate = 200.0;
        adc.AdcBufferStart = 0;
        adc.AdcBufferLength = 0x3000;
        dac.DacRate = 100.0;
        dac.DacBufferStart = 0x3000;
        dac.DacBufferLength = 0x0FC0;
    }
};

using M840Refusal = Refusal<IQM840, M840Args>;
using M840Step = M840Refusal::Step;

const M840Step kNothing = [](IQM840*, M840Args&) {};
const M840Step kPrepare = [](IQM840* m, M840Args&) { ASSERT_TRUE(m->PREPARE_MODULE(nullptr)) << ErrorOf(m); };
const M840Step kClose = [](IQM840* m, M840Args&) { ASSERT_TRUE(m->CloseModule()); };
const M840Step kReopen = [](IQM840* m, M840Args&) { ASSERT_TRUE(m->OpenModule(0)) << ErrorOf(m); };

QBOOL SetAdc840(IQM840* m, M840Args& a) {
    M840_ADC_PARS p = a.adc;
    return m->SET_ADC_PARS(a.null ? nullptr : &p);
}
QBOOL GetAdc840(IQM840* m, M840Args& a) {
    M840_ADC_PARS p{};
    return m->GET_ADC_PARS(a.null ? nullptr : &p);
}
QBOOL SetDac840(IQM840* m, M840Args& a) {
    M840_DAC_PARS p = a.dac;
    return m->SET_DAC_PARS(a.null ? nullptr : &p);
}
QBOOL GetDac840(IQM840* m, M840Args& a) {
    M840_DAC_PARS p{};
    return m->GET_DAC_PARS(a.null ? nullptr : &p);
}

class RefusalsTest : public SimTest {
protected:
    void TearDown() override {
        Released(m840_);
        SimTest::TearDown();
    }
    IQM840* OpenM840(const std::string& extra) {
        if (m840_ != nullptr) m840_->ReleaseInstance();
        Config("[[module]]\nmodel = \"M840\"\n" + extra);
        m840_ = static_cast<IQM840*>(CreateQInstance("m840"));
        EXPECT_NE(m840_, nullptr);
        if (m840_ != nullptr && !m840_->OpenModule(0)) ADD_FAILURE() << "OpenModule: " << ErrorOf(m840_);
        return m840_;
    }
    IQM610* OpenM610(const std::string& extra) {
        Release();
        Config("[[module]]\n" + extra);
        return Open();
    }
    IQM840* Opened(IQM840*, const std::string& extra) { return OpenM840(extra); }
    IQM610* Opened(IQM610*, const std::string& extra) { return OpenM610(extra); }
    void Released(IQM840*) {
        if (m840_ != nullptr) m840_->ReleaseInstance();
        m840_ = nullptr;
    }
    void Released(IQM610*) { Release(); }

    // Each row on a module of its own, configured with the row's line.
    template <typename Interface, typename Args, size_t N>
    void ExpectEachRefusedByItself(const Refusal<Interface, Args> (&rows)[N]) {
        for (const Refusal<Interface, Args>& r : rows) {
            SCOPED_TRACE(r.what);
            Args args;
            Interface* m = Opened(static_cast<Interface*>(nullptr), r.config);
            ASSERT_NE(m, nullptr);
            r.cause(m, args);
            EXPECT_FALSE(r.call(m, args)) << "not refused";
            EXPECT_EQ(ErrorOf(m), r.error);
            EXPECT_EQ(ErrorOf(m), "100 No error") << "reading the error clears it";
            if (r.cure) {
                r.cure(m, args);
            } else {
                m = Opened(static_cast<Interface*>(nullptr), "");
                ASSERT_NE(m, nullptr);
            }
            EXPECT_TRUE(r.call(m, args)) << "refused for another reason: " << ErrorOf(m);
            Released(m);  // before `args`: a request still pending ends at the release
        }
    }
    IQM840* m840_ = nullptr;
};

TEST_F(RefusalsTest, M840RefusesEachReasonByItself) {
    const std::string notPrepared = "21 The module is not prepared (PREPARE_MODULE first)";
    const char* unprepared = "prepared = false\n";
    const M840Refusal rows[] = {
        // An unprepared module refuses the converters' calls, each with a valid record.
        {"CHECK_MODULE unprepared", unprepared, kNothing, [](IQM840* m, M840Args&) { return m->CHECK_MODULE(); },
         notPrepared, kPrepare},
        {"GET_ADC_PARS unprepared", unprepared, kNothing, GetAdc840, notPrepared, kPrepare},
        {"SET_ADC_PARS unprepared", unprepared, kNothing, SetAdc840, notPrepared, kPrepare},
        {"GET_DAC_PARS unprepared", unprepared, kNothing, GetDac840, notPrepared, kPrepare},
        {"SET_DAC_PARS unprepared", unprepared, kNothing, SetDac840, notPrepared, kPrepare},
        {"START_ADC unprepared", unprepared, kNothing, [](IQM840* m, M840Args&) { return m->START_ADC(); }, notPrepared,
         kPrepare},
        {"STOP_ADC unprepared", unprepared, kNothing, [](IQM840* m, M840Args&) { return m->STOP_ADC(); }, notPrepared,
         kPrepare},
        {"START_DAC unprepared", unprepared, kNothing, [](IQM840* m, M840Args&) { return m->START_DAC(); }, notPrepared,
         kPrepare},
        {"STOP_DAC unprepared", unprepared, kNothing, [](IQM840* m, M840Args&) { return m->STOP_DAC(); }, notPrepared,
         kPrepare},

        // The ADC record, one field at a time.
        {"ClockOutputEnable 2", "", [](IQM840*, M840Args& a) { a.adc.ClockOutputEnable = 2; }, SetAdc840,
         "87 ClockOutputEnable 2 is not 0 or 1", [](IQM840*, M840Args& a) { a.adc.ClockOutputEnable = 1; }},
        {"ADC buffer past its end", "", [](IQM840*, M840Args& a) { a.adc.AdcBufferStart = 1; }, SetAdc840,
         "87 ADC buffer 1+12288 outside words 0..12287", [](IQM840*, M840Args& a) { a.adc.AdcBufferLength = 0x2FFF; }},
        {"ADC buffer empty", "", [](IQM840*, M840Args& a) { a.adc.AdcBufferLength = 0; }, SetAdc840,
         "87 ADC buffer 0+0 outside words 0..12287", [](IQM840*, M840Args& a) { a.adc.AdcBufferLength = 1; }},
        {"ChannelCount 0", "", [](IQM840*, M840Args& a) { a.adc.ChannelCount = 0; }, SetAdc840,
         "87 ChannelCount 0 out of range 1..128", [](IQM840*, M840Args& a) { a.adc.ChannelCount = 1; }},
        {"ChannelCount 129", "", [](IQM840*, M840Args& a) { a.adc.ChannelCount = 129; }, SetAdc840,
         "87 ChannelCount 129 out of range 1..128", [](IQM840*, M840Args& a) { a.adc.ChannelCount = 128; }},
        {"ChannelCount beyond the FIFO", "adc_fifo_samples = 2\n", [](IQM840*, M840Args& a) { a.adc.ChannelCount = 3; },
         SetAdc840, "87 ChannelCount 3 exceeds the ADC FIFO (2 samples): a frame would never fit",
         [](IQM840*, M840Args& a) { a.adc.ChannelCount = 2; }},
        {"AdcRate above 1000 kHz", "", [](IQM840*, M840Args& a) { a.adc.AdcRate = 1000.5; }, SetAdc840,
         "87 AdcRate 1000.5 kHz out of range (above 0, at most 1000 kHz)",
         [](IQM840*, M840Args& a) { a.adc.AdcRate = 1000.0; }},
        {"AdcRate 0", "", [](IQM840*, M840Args& a) { a.adc.AdcRate = 0.0; }, SetAdc840,
         "87 AdcRate 0 kHz out of range (above 0, at most 1000 kHz)", [](IQM840*, M840Args& a) { a.adc.AdcRate = 0.001; }},
        {"SET_ADC_PARS while the ADC runs", "", [](IQM840* m, M840Args&) { ASSERT_TRUE(m->START_ADC()); }, SetAdc840,
         "21 ADC parameters cannot change while the ADC runs (STOP_ADC first)",
         [](IQM840* m, M840Args&) { ASSERT_TRUE(m->STOP_ADC()); }},
        {"SET_ADC_PARS null", "", [](IQM840*, M840Args& a) { a.null = true; }, SetAdc840, "87 Null pointer argument",
         [](IQM840*, M840Args& a) { a.null = false; }},
        {"GET_ADC_PARS null", "", [](IQM840*, M840Args& a) { a.null = true; }, GetAdc840, "87 Null pointer argument",
         [](IQM840*, M840Args& a) { a.null = false; }},

        // The DAC record.
        {"DacRate above 200 kHz", "", [](IQM840*, M840Args& a) { a.dac.DacRate = 200.5; }, SetDac840,
         "87 DacRate 200.5 kHz out of range (above 0, at most 200 kHz)", [](IQM840*, M840Args& a) { a.dac.DacRate = 200.0; }},
        {"DAC buffer over the ADC buffer", "", [](IQM840*, M840Args& a) { a.dac.DacBufferStart = 0x2FFF; }, SetDac840,
         "87 DAC buffer 12287+4032 overlaps the ADC buffer or ends past word 16383",
         [](IQM840* m, M840Args& a) {
             a.adc.AdcBufferLength = 0x2FFF;  // a shorter ADC buffer leaves room
             M840_ADC_PARS p = a.adc;
             ASSERT_TRUE(m->SET_ADC_PARS(&p)) << ErrorOf(m);
         }},
        {"DAC buffer past word 16383", "", [](IQM840*, M840Args& a) { a.dac.DacBufferLength = 0x1001; }, SetDac840,
         "87 DAC buffer 12288+4097 overlaps the ADC buffer or ends past word 16383",
         [](IQM840*, M840Args& a) { a.dac.DacBufferLength = 0x1000; }},
        {"SET_DAC_PARS null", "", [](IQM840*, M840Args& a) { a.null = true; }, SetDac840, "87 Null pointer argument",
         [](IQM840*, M840Args& a) { a.null = false; }},

        // Without a DAC the record is still taken, the converter and the outputs are not.
        {"START_DAC without a DAC", "dac = false\n", kNothing, [](IQM840* m, M840Args&) { return m->START_DAC(); },
         "50 No DAC installed on this module", nullptr},
        {"DAC_SAMPLE without a DAC", "dac = false\n", kNothing,
         [](IQM840* m, M840Args& a) { return m->DAC_SAMPLE(100, a.channel); }, "50 No DAC installed on this module", nullptr},
        {"DAC_SAMPLE channel 2", "", [](IQM840*, M840Args& a) { a.channel = 2; },
         [](IQM840* m, M840Args& a) { return m->DAC_SAMPLE(100, a.channel); }, "87 DAC channel 2 does not exist (0 or 1)",
         [](IQM840*, M840Args& a) { a.channel = 0; }},

        // The user flash by words.
        {"WRITE_FLASH_WORD without flash writes", "", kNothing,
         [](IQM840* m, M840Args& a) { return m->WRITE_FLASH_WORD(a.address, 0x1234); },
         "5 The user flash is write-protected (ENABLE_FLASH_WRITE is off)",
         [](IQM840* m, M840Args&) { ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1)); }},
        {"READ_FLASH_WORD 256", "", [](IQM840*, M840Args& a) { a.address = 256; },
         [](IQM840* m, M840Args& a) {
             WORD w = 0;
             return m->READ_FLASH_WORD(a.address, &w);
         },
         "87 Flash word 256 does not exist (0..255)", [](IQM840*, M840Args& a) { a.address = 255; }},
        {"WRITE_FLASH_WORD 0xFFFF", "", [](IQM840* m, M840Args& a) {
             a.address = 0xFFFF;
             ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
         },
         [](IQM840* m, M840Args& a) { return m->WRITE_FLASH_WORD(a.address, 0x1234); },
         "87 Flash word 65535 does not exist (0..255)", [](IQM840*, M840Args& a) { a.address = 0; }},
        {"READ_FLASH_WORD null", "", [](IQM840*, M840Args& a) { a.null = true; },
         [](IQM840* m, M840Args& a) {
             WORD w = 0;
             return m->READ_FLASH_WORD(a.address, a.null ? nullptr : &w);
         },
         "87 Null pointer argument", [](IQM840*, M840Args& a) { a.null = false; }},

        // No module open, or not this model.
        {"SET_ADC_PARS with no module open", "", kClose, SetAdc840, "21 SET_ADC_PARS: no module is open (OpenModule first)",
         kReopen},
        {"PREPARE_MODULE with no module open", "", kClose,
         [](IQM840* m, M840Args&) { return m->PREPARE_MODULE(nullptr); },
         "21 PREPARE_MODULE: no module is open (OpenModule first)", kReopen},
        {"READ_FLASH_WORD with no module open", "", kClose,
         [](IQM840* m, M840Args& a) {
             WORD w = 0;
             return m->READ_FLASH_WORD(a.address, &w);
         },
         "21 READ_FLASH_WORD: no module is open (OpenModule first)", kReopen},
        {"OpenModule of an M610", "[[module]]\nslot = 1\n", [](IQM840*, M840Args& a) { a.slot = 1; },
         [](IQM840* m, M840Args& a) { return m->OpenModule(a.slot); }, "1167 The module in slot 1 is an M610, not an M840",
         [](IQM840*, M840Args& a) { a.slot = 0; }},
        {"OpenModule of an empty slot", "", [](IQM840*, M840Args& a) { a.slot = 5; },
         [](IQM840* m, M840Args& a) { return m->OpenModule(a.slot); }, "1167 No module answers in slot 5",
         [](IQM840*, M840Args& a) { a.slot = 0; }},
        {"OpenModule of slot 127", "", [](IQM840*, M840Args& a) { a.slot = 127; },
         [](IQM840* m, M840Args& a) { return m->OpenModule(a.slot); }, "87 Slot 127 does not exist (0..126)",
         [](IQM840*, M840Args& a) { a.slot = 0; }},
    };
    ExpectEachRefusedByItself(rows);
    // Calls that are taken whatever the module's state: the description and the name of an
    // unprepared module, and the DAC record of a module without a DAC.
    IQM840* m = OpenM840("prepared = false\ndac = false\n");
    ASSERT_NE(m, nullptr);
    M840_MODULE_DESCRIPTION d{};
    EXPECT_TRUE(m->GET_MODULE_DESCRIPTION(&d)) << ErrorOf(m);
    char name[16] = {};
    EXPECT_TRUE(m->GetModuleName(name)) << ErrorOf(m);
    EXPECT_STREQ(name, "M840");
    ASSERT_TRUE(m->PREPARE_MODULE(nullptr));
    M840Args args;
    EXPECT_TRUE(SetDac840(m, args)) << ErrorOf(m);
    // The reserved operations are always refused.
    for (auto [op, call] : std::initializer_list<std::pair<const char*, std::function<QBOOL()>>>{
             {"Reserved6", [m] { return m->Reserved6(); }},   {"Reserved8", [m] { return m->Reserved8(); }},
             {"Reserved11", [m] { return m->Reserved11(); }}, {"Reserved16", [m] { return m->Reserved16(); }},
             {"Reserved17", [m] { return m->Reserved17(); }}, {"Reserved25", [m] { return m->Reserved25(); }},
             {"Reserved26", [m] { return m->Reserved26(); }}, {"Reserved27", [m] { return m->Reserved27(); }}}) {
        EXPECT_FALSE(call()) << op;
        EXPECT_EQ(ErrorOf(m), std::string("1 ") + op + " is not supported");
    }
}

// ---- M610 ----------------------------------------------------------------------------------

struct M610Args {
    ADC_PARS adc{};
    DAC_PARS dac{};
    bool null = false;
    WORD slot = 0;
    WORD address = ModuleMemory::DescriptorArea;  // module memory
    WORD count = 1;
    WORD channel = 1;
    BYTE bytes[512] = {};
    // A read queued through ReadData: the request, its OVERLAPPED and its buffer stay alive
    // until the release ends it.
    IoRequest request{};
    OVERLAPPED ov{};
    int16_t samples[16] = {};
    M610Args() {
        adc.ChannelCount = 2;
        adc.ChannelList[0] = 0;
        adc.ChannelList[1] = 1;
        adc.AdcRate = 100.0;
        dac.DacByte1 = 1;
        dac.DacRate = 100.0;
    }
};

using M610Refusal = Refusal<IQM610, M610Args>;
using M610Step = M610Refusal::Step;

QBOOL SetAdc610(IQM610* m, M610Args& a) {
    ADC_PARS p = a.adc;
    return m->SET_ADC_PARS(a.null ? nullptr : &p);
}
QBOOL SetDac610(IQM610* m, M610Args& a) {
    DAC_PARS p = a.dac;
    return m->SET_DAC_PARS(a.null ? nullptr : &p);
}
QBOOL ReadMemory610(IQM610* m, M610Args& a) { return m->ReadModuleMemory(a.bytes, a.count, a.address); }
QBOOL WriteMemory610(IQM610* m, M610Args& a) { return m->WriteModuleMemory(a.bytes, a.count, a.address); }

TEST_F(RefusalsTest, M610RefusesEachReasonByItself) {
    const M610Step nothing = [](IQM610*, M610Args&) {};
    const M610Step enableFlash = [](IQM610* m, M610Args&) { ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1)); };
    const M610Refusal rows[] = {
        {"ChannelCount 0", "", [](IQM610*, M610Args& a) { a.adc.ChannelCount = 0; }, SetAdc610,
         "87 ChannelCount 0 out of range 1..128", [](IQM610*, M610Args& a) { a.adc.ChannelCount = 1; }},
        {"ChannelCount 129", "", [](IQM610*, M610Args& a) { a.adc.ChannelCount = 129; }, SetAdc610,
         "87 ChannelCount 129 out of range 1..128", [](IQM610*, M610Args& a) { a.adc.ChannelCount = 128; }},
        {"ChannelCount beyond the FIFO", "adc_fifo_samples = 2\n", [](IQM610*, M610Args& a) { a.adc.ChannelCount = 3; },
         SetAdc610, "87 ChannelCount 3 exceeds the ADC FIFO (2 samples): a frame would never fit",
         [](IQM610*, M610Args& a) { a.adc.ChannelCount = 2; }},
        {"AdcRate above 500 kHz", "", [](IQM610*, M610Args& a) { a.adc.AdcRate = 500.5; }, SetAdc610,
         "87 AdcRate 500.5 kHz out of range (above 0, at most 500 kHz)", [](IQM610*, M610Args& a) { a.adc.AdcRate = 500.0; }},
        {"AdcRate below 0", "", [](IQM610*, M610Args& a) { a.adc.AdcRate = -1.0; }, SetAdc610,
         "87 AdcRate -1 kHz out of range (above 0, at most 500 kHz)", [](IQM610*, M610Args& a) { a.adc.AdcRate = 0.001; }},
        {"SET_ADC_PARS while the ADC runs", "", [](IQM610* m, M610Args&) { ASSERT_TRUE(m->START_ADC()); }, SetAdc610,
         "21 ADC parameters cannot change while the ADC runs (STOP_ADC first)",
         [](IQM610* m, M610Args&) { ASSERT_TRUE(m->STOP_ADC()); }},
        {"SET_ADC_PARS null", "", [](IQM610*, M610Args& a) { a.null = true; }, SetAdc610, "87 Null pointer argument",
         [](IQM610*, M610Args& a) { a.null = false; }},
        {"DacRate above 200 kHz", "", [](IQM610*, M610Args& a) { a.dac.DacRate = 200.5; }, SetDac610,
         "87 DacRate 200.5 kHz out of range (above 0, at most 200 kHz)", [](IQM610*, M610Args& a) { a.dac.DacRate = 200.0; }},
        {"DacRate 0", "", [](IQM610*, M610Args& a) { a.dac.DacRate = 0.0; }, SetDac610,
         "87 DacRate 0 kHz out of range (above 0, at most 200 kHz)", [](IQM610*, M610Args& a) { a.dac.DacRate = 0.01; }},
        {"SET_DAC_PARS without a DAC", "dac = false\n", nothing, SetDac610, "50 No DAC installed on this module", nullptr},
        {"START_DAC without a DAC", "dac = false\n", nothing, [](IQM610* m, M610Args&) { return m->START_DAC(); },
         "50 No DAC installed on this module", nullptr},
        {"DAC_SAMPLE without a DAC", "dac = false\n", nothing,
         [](IQM610* m, M610Args& a) { return m->DAC_SAMPLE(7, a.channel); }, "50 No DAC installed on this module", nullptr},
        {"DAC_SAMPLES without a DAC", "dac = false\n", nothing,
         [](IQM610* m, M610Args&) {
             short c0 = 1, c1 = 2;
             return m->DAC_SAMPLES(&c0, &c1);
         },
         "50 No DAC installed on this module", nullptr},
        {"DAC_SAMPLE channel 2", "", [](IQM610*, M610Args& a) { a.channel = 2; },
         [](IQM610* m, M610Args& a) { return m->DAC_SAMPLE(7, a.channel); }, "87 DAC channel 2 does not exist (0 or 1)",
         [](IQM610*, M610Args& a) { a.channel = 1; }},
        {"WRITE_USER_FLASH without flash writes", "", nothing, [](IQM610* m, M610Args& a) { return m->WRITE_USER_FLASH(a.bytes); },
         "5 The user flash is write-protected (ENABLE_FLASH_WRITE is off)", enableFlash},
        {"flash area write without flash writes", "", [](IQM610*, M610Args& a) { a.address = 0x0807; }, WriteMemory610,
         "5 Module memory write of 1 bytes at 0x0807: the user flash is write-protected (ENABLE_FLASH_WRITE is off)",
         enableFlash},
        {"read across the end of the flash area", "", [](IQM610*, M610Args& a) {
             a.address = 0x09FF;
             a.count = 2;
         },
         ReadMemory610, "998 Module memory read of 2 bytes at 0x09FF: not a mapped area",
         [](IQM610*, M610Args& a) { a.count = 1; }},
        {"read of no bytes", "", [](IQM610*, M610Args& a) { a.count = 0; }, ReadMemory610,
         "998 Module memory read of 0 bytes at 0x2780: not a mapped area", [](IQM610*, M610Args& a) { a.count = 128; }},
        {"read of the sleep switch", "", [](IQM610*, M610Args& a) { a.address = ModuleMemory::SleepByte; }, ReadMemory610,
         "5 Module memory read of 1 bytes at 0x0430: the sleep switch is write-only",
         [](IQM610*, M610Args& a) { a.address = ModuleMemory::DacPresent; }},
        {"write of the descriptor area", "", nothing, WriteMemory610,
         "5 Module memory write of 1 bytes at 0x2780: the descriptor area is read-only",
         [](IQM610*, M610Args& a) { a.address = ModuleMemory::SleepByte; }},
        {"write of the statistics block", "", [](IQM610*, M610Args& a) {
             a.address = ModuleMemory::StatisticsBlock;
             a.count = 4;
         },
         WriteMemory610, "5 Module memory write of 4 bytes at 0x10C0: the statistics block is read-only",
         [](IQM610*, M610Args& a) { a.address = ModuleMemory::DacParamBlock; }},
        {"ReadData without an OVERLAPPED", "", [](IQM610*, M610Args& a) { a.null = true; },
         [](IQM610* m, M610Args& a) {
             a.request = IoRequest{};
             a.request.Buffer = a.samples;
             a.request.SampleCount = 16;
             a.request.Overlapped = a.null ? nullptr : &a.ov;
             return m->ReadData(&a.request);
         },
         "87 Invalid I/O request (null buffer or OVERLAPPED)", [](IQM610*, M610Args& a) { a.null = false; }},
        {"GET_ADC_PARS with no module open", "", [](IQM610* m, M610Args&) { ASSERT_TRUE(m->CloseModule()); },
         [](IQM610* m, M610Args&) {
             ADC_PARS p{};
             return m->GET_ADC_PARS(&p);
         },
         "21 GET_ADC_PARS: no module is open (OpenModule first)", [](IQM610* m, M610Args&) { ASSERT_TRUE(m->OpenModule(0)); }},
        {"TTL_OUT with no module open", "", [](IQM610* m, M610Args&) { ASSERT_TRUE(m->CloseModule()); },
         [](IQM610* m, M610Args&) { return m->TTL_OUT(1); }, "21 TTL_OUT: no module is open (OpenModule first)",
         [](IQM610* m, M610Args&) { ASSERT_TRUE(m->OpenModule(0)); }},
        {"OpenModule of an M840", "[[module]]\nslot = 1\nmodel = \"M840\"\n", [](IQM610*, M610Args& a) { a.slot = 1; },
         [](IQM610* m, M610Args& a) { return m->OpenModule(a.slot); }, "1167 The module in slot 1 is an M840, not an M610",
         [](IQM610*, M610Args& a) { a.slot = 0; }},
        {"OpenModule of an empty slot", "", [](IQM610*, M610Args& a) { a.slot = 9; },
         [](IQM610* m, M610Args& a) { return m->OpenModule(a.slot); }, "1167 No module answers in slot 9",
         [](IQM610*, M610Args& a) { a.slot = 0; }},
        {"OpenModule of slot 127", "", [](IQM610*, M610Args& a) { a.slot = 127; },
         [](IQM610* m, M610Args& a) { return m->OpenModule(a.slot); }, "87 Slot 127 does not exist (0..126)",
         [](IQM610*, M610Args& a) { a.slot = 0; }},
    };
    ExpectEachRefusedByItself(rows);
    IQM610* m = OpenM610("");
    ASSERT_NE(m, nullptr);
    for (auto [op, call] : std::initializer_list<std::pair<const char*, std::function<QBOOL()>>>{
             {"Reserved6", [m] { return m->Reserved6(); }},
             {"Reserved12", [m] { return m->Reserved12(); }},
             {"Reserved13", [m] { return m->Reserved13(); }}}) {
        EXPECT_FALSE(call()) << op;
        EXPECT_EQ(ErrorOf(m), std::string("1 ") + op + " is not supported");
    }
}

}  // namespace
}  // namespace simtest
