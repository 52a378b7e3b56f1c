// The M610 and M840 adapters against the simulated device library, in process: each test
// writes a simulator configuration, drives an adapter and checks the library calls it made
// (the simulator's call trace) and what it handed back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "m24_adapters.h"

namespace {

// Drives each adapter against the simulated library inside the test process and judges it by two
// things: the values handed back and the calls listed in the trace file. A test writes a
// configuration first, then makes an adapter, usually clears the trace so that only the calls of
// interest remain, acts, and reads the trace again. Configuration, trace and module state sit
// under one sandbox and reach the library through environment variables. Adapters are held by
// plain pointers, so a test ends each one with ReleaseInstance().
class AdapterTest : public ::testing::Test {
protected:
    // Must stay ahead of the two paths: members are initialised in declaration order, and both
    // paths are made by calling box.path().
    e2e::Sandbox box;
    std::string configPath = box.path("config.toml");
    std::string tracePath = box.path("trace.txt");

    void SetUp() override {
        // The library's two entry points are plain function pointers. They are set to the
        // functions linked into the test before an adapter is made, since making and opening one
        // goes through them.
        pGetDllVersion = GetDllVersion;
        pCreateQInstance = CreateQInstance;
        setenv("M24SIM_TRACE", tracePath.c_str(), 1);
        setenv("M24SIM_STATE_DIR", box.stateDir.c_str(), 1);
        // A report setting inherited from the shell would otherwise stay in force for the library,
        // so it is removed.
        unsetenv("M24SIM_REPORT");
    }

    // The configuration is tagged with the test's name: the library reloads it when the text
    // changes, so every test starts with fresh fault counters.
    void Configure(const std::string& toml) {
        // The tag is a TOML comment, so it changes the text without changing a setting.
        // current_test_info() is null outside a running test, so Configure() has to be called from
        // a test or its set-up. Two calls with the same text within one test give identical files,
        // and so no fresh fault counters.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        e2e::WriteFile(configPath, std::string("# ") + info->test_suite_name() + "." + info->name() + "\n" + toml);
        setenv("M24SIM_CONFIG", configPath.c_str(), 1);
    }

    // The file is read anew on every call, so a result covers everything logged since the last
    // ClearTrace().
    std::vector<std::string> Trace() { return e2e::SplitLines(e2e::ReadFile(tracePath)); }
    void ClearTrace() { e2e::WriteFile(tracePath, ""); }
    // A prefix that ends in the opening parenthesis counts the calls of one operation whatever
    // their arguments; a prefix that runs on to "= 1" also pins the arguments and the result.
    size_t Count(const std::string& prefix) { return e2e::CountLines(Trace(), prefix); }

    // Library calls named in the trace, in order, without their arguments and results.
    std::vector<std::string> CallNames() { return e2e::CallNames(Trace()); }

    // Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a
    // function that returns one. A failed open is reported but the adapter is still returned, so
    // callers test only for null and must release what they get.
    ICM24* Opened(const char* model, WORD slot = 0) {
        ICM24* adapter = CreateAdapterInstance(model);
        EXPECT_NE(adapter, nullptr);
        if (adapter != nullptr) {
            EXPECT_NE(adapter->OpenModule(slot), 0);
        }
        return adapter;
    }
};

// The extra text lands inside the [[module]] table. Plain keys must therefore come before any
// [[module.fault]] header in it, because in TOML a key belongs to the last header above it. The
// default version is the one the adapters accept.
std::string M610(const std::string& extra = "", const std::string& version = "3.4") {
    return "library_version = \"" + version + "\"\n[[module]]\nslot = 0\nmodel = \"M610\"\n" + extra;
}

// The same layout as M610(), with the same rule for the order of the extra lines.
std::string M840(const std::string& extra = "", const std::string& version = "3.4") {
    return "library_version = \"" + version + "\"\n[[module]]\nslot = 0\nmodel = \"M840\"\n" + extra;
}

using Calls = std::vector<std::string>;

// ---- Making an adapter ------------------------------------------------------------------

TEST_F(AdapterTest, ModelNameSelectsTheLibraryInterfaceIgnoringCase) {
    // One M610 configuration serves both models here, because no module is opened and only the
    // making of the adapter is checked.
    Configure(M610());
    struct Case {
        const char* name;
        const char* libraryName;  // nullptr: no adapter
    } cases[] = {
        {"M610", "m610"}, {"m610", "m610"}, {"M840", "m840"}, {"m840", "m840"}, {"mX40", nullptr},
        {"M24-840", nullptr}, {"", nullptr}, {"m6100", nullptr}, {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        ClearTrace();
        ICM24* adapter = CreateAdapterInstance(c.name);
        // A refused name leaves the trace empty, so the name is judged before any library call.
        // "m6100" and "M24-840" show that the whole name has to match, not a part of it.
        if (c.libraryName == nullptr) {
            EXPECT_EQ(adapter, nullptr);
            EXPECT_TRUE(Trace().empty());
            continue;
        }
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(Count(std::string("CreateQInstance(\"") + c.libraryName + "\")"), 1u);
        adapter->ReleaseInstance();
    }
}

TEST_F(AdapterTest, OpenModuleRefusesEveryLibraryVersionButThreeFour) {
    // 3.3 and 3.5 differ in the minor number on either side, and 4.4 differs in the major number
    // alone, so a check that looked at only one half of the version would let one of them through.
    for (const char* version : {"3.3", "3.5", "4.4"}) {
        SCOPED_TRACE(version);
        Configure(M610("", version));
        ClearTrace();
        ICM24* adapter = CreateAdapterInstance("M610");
        ASSERT_NE(adapter, nullptr);
        // The version is refused here and not when the adapter is made: creation succeeds, and the
        // library's own OpenModule is never reached.
        EXPECT_EQ(adapter->OpenModule(0), 0);
        EXPECT_EQ(Count("OpenModule("), 0u);
        adapter->ReleaseInstance();
    }
}

TEST_F(AdapterTest, ReleaseInstancePassesOnTheLibraryFailure) {
    // The adapter is freed either way (the leak checker of the sanitizer build sees it).
    Configure(M610("[[module.fault]]\nop = \"ReleaseInstance\"\nalways = true\n"));
    ICM24* adapter = Opened("M610");
    ASSERT_NE(adapter, nullptr);
    // The zero is only a report. The adapter is gone after this call, so the pointer must not be
    // used or released again.
    EXPECT_EQ(adapter->ReleaseInstance(), 0);
    EXPECT_EQ(Count("ReleaseInstance() = 0"), 1u);
}

// ---- TCM610 -----------------------------------------------------------------------------

TEST_F(AdapterTest, M610OpenAppliesStartUpSettingsAndConfiguresAUsableDac) {
    Configure(M610("revision = \"B\"\ndac = true\nadc_offset = [1.5, 2.5, 3.5, 4.5, 9.0]\n"
                   "adc_scale = [1.1, 1.2, 1.3, 1.4]\ndac_offset = [-7.0, 7.0]\ndac_scale = [0.5, 0.25]\n"));
    ICM24* adapter = Opened("m610");
    ASSERT_NE(adapter, nullptr);
    // The description comes first because the later steps depend on it: the revision decides
    // whether the DAC is configured, and the calibration values become the start-up offsets and
    // scales. Each record is then read before it is set.
    EXPECT_EQ(CallNames(), (Calls{"GetDllVersion", "CreateQInstance", "OpenModule", "GET_MODULE_DESCRIPTION",
                              "GET_ADC_PARS", "SET_ADC_PARS", "GET_DAC_PARS", "SET_DAC_PARS"}));
    // The trace shows only the first entry of the channel list, in hexadecimal, so the other three
    // channels are checked through GET_ADC_PARS below.
    EXPECT_EQ(Count("SET_ADC_PARS(count=4, list=0040, rate=100.000) = 1"), 1u);
    EXPECT_EQ(Count("SET_DAC_PARS(rate=100.000) = 1"), 1u);

    M24_ADC_PARS adc;
    // A fill that no real setting uses makes untouched fields visible: a WORD left alone reads
    // 0xEEEE, as the fifth channel entry does below.
    memset(&adc, 0xEE, sizeof adc);
    ASSERT_NE(adapter->GET_ADC_PARS(&adc), 0);
    EXPECT_EQ(adc.ClockOutputEnable, 0);
    ASSERT_EQ(adc.ChannelCount, 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(adc.ChannelList[i], 0x40 + i);
    EXPECT_EQ(adc.ChannelList[4], 0xEEEE);  // entries beyond the count stay as they were
    EXPECT_DOUBLE_EQ(adc.AdcRate, 100.0);
    EXPECT_DOUBLE_EQ(adc.AdcReal2, 0.0);
    EXPECT_DOUBLE_EQ(adc.AdcOffset[0], 1.5);
    EXPECT_DOUBLE_EQ(adc.AdcOffset[3], 4.5);
    EXPECT_DOUBLE_EQ(adc.AdcScale[2], 1.3);

    M24_DAC_PARS dac;
    ASSERT_NE(adapter->GET_DAC_PARS(&dac), 0);
    EXPECT_DOUBLE_EQ(dac.DacRate, 100.0);
    EXPECT_DOUBLE_EQ(dac.DacOffset[0], -7.0);
    EXPECT_DOUBLE_EQ(dac.DacOffset[1], 7.0);
    EXPECT_DOUBLE_EQ(dac.DacScale[1], 0.25);
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M610DacOfRevisionAIsLeftAloneButItsOutputsStillSet) {
    Configure(M610("revision = \"A\"\ndac = true\ndac_offset = [3.0, 4.0]\n"));
    // This board has a DAC, but revision A keeps the adapter from configuring it. DAC settings,
    // start and stop then succeed without the library, while single samples still go through.
    ICM24* adapter = Opened("M610");
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(Count("GET_DAC_PARS("), 0u);
    EXPECT_EQ(Count("SET_DAC_PARS("), 0u);
    ClearTrace();

    M24_DAC_PARS dac;
    memset(&dac, 0, sizeof dac);
    // A non-zero rate going in proves that the zero read afterwards was written by the adapter and
    // not left over from the memset.
    dac.DacRate = 55.0;
    ASSERT_NE(adapter->GET_DAC_PARS(&dac), 0);
    EXPECT_DOUBLE_EQ(dac.DacRate, 0.0);
    EXPECT_DOUBLE_EQ(dac.DacOffset[0], 0.0);  // not configured at open: the copies stay clear
    EXPECT_NE(adapter->START_DAC(), 0);
    EXPECT_NE(adapter->STOP_DAC(), 0);
    dac.DacRate = 50.0;
    dac.DacOffset[1] = 2.0;
    EXPECT_NE(adapter->SET_DAC_PARS(&dac), 0);
    EXPECT_DOUBLE_EQ(dac.DacRate, 0.0);
    // Covers everything since ClearTrace(): get, start, stop and set all reported success without
    // one library call.
    EXPECT_TRUE(Trace().empty());

    M24_DAC_PARS again;
    ASSERT_NE(adapter->GET_DAC_PARS(&again), 0);
    EXPECT_DOUBLE_EQ(again.DacOffset[1], 2.0);  // the copies took the caller's values

    // The pair becomes two library calls, first value to channel 0 and second to channel 1.
    // Samples travel as unsigned words, so -1000 is passed as 64536 and has to come out as -1000
    // again in the trace.
    EXPECT_NE(adapter->DAC_SAMPLE_PAIR(1000, static_cast<WORD>(-1000)), 0);
    EXPECT_EQ(CallNames(), (Calls{"DAC_SAMPLE", "DAC_SAMPLE"}));
    EXPECT_EQ(Count("DAC_SAMPLE(sample=1000, channel=0) = 1"), 1u);
    EXPECT_EQ(Count("DAC_SAMPLE(sample=-1000, channel=1) = 1"), 1u);
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M610UsableDacIsForwarded) {
    Configure(M610("revision = \"C\"\ndac = true\n"));
    ICM24* adapter = Opened("M610");
    ASSERT_NE(adapter, nullptr);
    ClearTrace();
    M24_DAC_PARS dac;
    memset(&dac, 0, sizeof dac);
    dac.DacRate = 50.0;
    ASSERT_NE(adapter->SET_DAC_PARS(&dac), 0);
    // Here the requested rate survives in the caller's record, whereas on revision A the same call
    // sets it to 0.
    EXPECT_NEAR(dac.DacRate, 50.0, 1e-9);
    EXPECT_NE(adapter->START_DAC(), 0);
    EXPECT_NE(adapter->STOP_DAC(), 0);
    EXPECT_EQ(CallNames(), (Calls{"SET_DAC_PARS", "START_DAC", "STOP_DAC"}));
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, SamplePairFailsWithoutADacOnBothModels) {
    // Both models go by the installed flag of the description. For the M840 this matters because
    // its open configures the DAC settings even with no DAC present, so a successful open says
    // nothing about whether samples can be put out.
    for (const std::string& config : {M610("revision = \"C\"\ndac = false\n"), M840("dac = false\n")}) {
        const char* model = config.find("M840") != std::string::npos ? "M840" : "M610";
        SCOPED_TRACE(model);
        Configure(config);
        ICM24* adapter = Opened(model);
        ASSERT_NE(adapter, nullptr);
        ClearTrace();
        EXPECT_EQ(adapter->DAC_SAMPLE_PAIR(1, 2), 0);
        EXPECT_TRUE(Trace().empty());
        adapter->ReleaseInstance();
    }
}

TEST_F(AdapterTest, CallsBeforeOpenModule) {
    for (const char* model : {"M610", "M840"}) {
        SCOPED_TRACE(model);
        // The character after the "M" tells the models apart: '6' for the M610, '8' for the M840.
        Configure(model[1] == '6' ? M610() : M840());
        ICM24* adapter = CreateAdapterInstance(model);
        ASSERT_NE(adapter, nullptr);
        // Making the adapter has already logged calls; without this the empty-trace checks below
        // would fail.
        ClearTrace();
        M24_ADC_PARS adc;
        M24_DAC_PARS dac;
        memset(&adc, 0, sizeof adc);
        memset(&dac, 0, sizeof dac);
        EXPECT_EQ(adapter->GET_ADC_PARS(&adc), 0);
        EXPECT_EQ(adapter->SET_ADC_PARS(&adc), 0);
        EXPECT_EQ(adapter->GET_DAC_PARS(&dac), 0);
        EXPECT_EQ(adapter->DAC_SAMPLE_PAIR(0, 0), 0);
        EXPECT_TRUE(Trace().empty());
        // Setting the DAC makes no name check: the M610 has no usable DAC yet and says so
        // without the library; the M840 asks the library, which has no module open.
        dac.DacRate = 100.0;
        if (model[1] == '6') {
            EXPECT_NE(adapter->SET_DAC_PARS(&dac), 0);
            EXPECT_DOUBLE_EQ(dac.DacRate, 0.0);
            EXPECT_TRUE(Trace().empty());
        } else {
            EXPECT_EQ(adapter->SET_DAC_PARS(&dac), 0);
            EXPECT_EQ(Count("SET_DAC_PARS("), 1u);
        }
        adapter->ReleaseInstance();
    }
}

TEST_F(AdapterTest, RecordOperationsRefuseAMissingRecord) {
    Configure(M610("revision = \"C\"\n"));
    ICM24* adapter = Opened("M610");
    ASSERT_NE(adapter, nullptr);
    ClearTrace();
    // The module is open, so the null pointer is the only reason for these zeros. The empty trace
    // shows that the check comes before the library call.
    EXPECT_EQ(adapter->GET_ADC_PARS(nullptr), 0);
    EXPECT_EQ(adapter->SET_ADC_PARS(nullptr), 0);
    EXPECT_EQ(adapter->GET_DAC_PARS(nullptr), 0);
    EXPECT_EQ(adapter->SET_DAC_PARS(nullptr), 0);
    EXPECT_EQ(adapter->GET_MODULE_DESCRIPTION(nullptr), 0);
    EXPECT_EQ(adapter->WRITE_MODULE_DESCRIPTION(nullptr), 0);
    EXPECT_TRUE(Trace().empty());
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M610PassesClockOutputTwoAndKeepsCoefficientsToItself) {
    Configure(M610("revision = \"C\"\n"));
    ICM24* adapter = Opened("M610");
    ASSERT_NE(adapter, nullptr);
    M24_ADC_PARS adc;
    ASSERT_NE(adapter->GET_ADC_PARS(&adc), 0);
    // The M610 takes 2 as it is; the M840 adapter turns the same value into 0.
    adc.ClockOutputEnable = 2;
    adc.ChannelCount = 2;
    adc.ChannelList[0] = 3;
    adc.ChannelList[1] = 0x21;
    adc.AdcRate = 200.0;
    // Coefficients are not tied to the length of the channel list: only two channels are listed,
    // yet the third offset has to be kept and returned. The M610 library call has no place for it,
    // so the adapter's own copy must hold it.
    adc.AdcOffset[2] = 42.0;
    ASSERT_NE(adapter->SET_ADC_PARS(&adc), 0);
    EXPECT_EQ(adc.ClockOutputEnable, 2);
    EXPECT_EQ(Count("SET_ADC_PARS(count=2, list=0003, rate=200.000) = 1"), 1u);
    M24_ADC_PARS back;
    ASSERT_NE(adapter->GET_ADC_PARS(&back), 0);
    EXPECT_EQ(back.ClockOutputEnable, 2);  // the module holds the value unchanged
    EXPECT_EQ(back.ChannelList[1], 0x21);
    EXPECT_DOUBLE_EQ(back.AdcRate, 200.0);
    EXPECT_DOUBLE_EQ(back.AdcOffset[2], 42.0);
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M610DescriptionMovesIntoTheUnifiedSections) {
    Configure(M610("revision = \"D\"\nserial = \"610X77\"\nfirmware_text = \"v3.12\"\ndac = true\n"
                   "adc_offset = [0.5]\ndac_scale = [0.0, 2.5]\n"));
    ICM24* adapter = Opened("M610");
    ASSERT_NE(adapter, nullptr);
    auto* d = new M24_MODULE_DESCRIPTION;
    // The fill shows which fields the conversion leaves alone. Fields the M610 has no counterpart
    // for must still read 0xAB afterwards.
    memset(d, 0xAB, sizeof *d);
    ASSERT_NE(adapter->GET_MODULE_DESCRIPTION(d), 0);
    EXPECT_STREQ(d->DeviceName, "M24-610");
    EXPECT_STREQ(d->SerialNumber, "610X77");
    EXPECT_EQ(d->Revision, 'D');
    EXPECT_STREQ(d->FirmwareVersion, "v3.12");
    EXPECT_EQ(d->Processor2Present, 0u);
    // The rest of the second processor section is the caller's.
    EXPECT_EQ(d->Processor2FirmwareVersion[0], static_cast<char>(0xAB));
    EXPECT_EQ(d->Reserved1236[0], 0xAB);
    EXPECT_NE(d->DacInstalled, 0u);
    EXPECT_DOUBLE_EQ(d->AdcOffsetCalibration[0], 0.5);
    EXPECT_DOUBLE_EQ(d->DacScaleCalibration[1], 2.5);

    // Written back through the unified record, the M610 stores it in its own layout.
    strcpy(d->SerialNumber, "610NEW");
    d->DacScaleCalibration[1] = 4.0;
    ASSERT_NE(adapter->WRITE_MODULE_DESCRIPTION(d), 0);
    // Cleared so that the values checked next can only come from the module, not from the record
    // just written.
    memset(d, 0, sizeof *d);
    ASSERT_NE(adapter->GET_MODULE_DESCRIPTION(d), 0);
    EXPECT_STREQ(d->SerialNumber, "610NEW");
    EXPECT_DOUBLE_EQ(d->DacScaleCalibration[1], 4.0);
    EXPECT_STREQ(d->DeviceName, "M24-610");
    delete d;
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, OpenModuleFailsAtTheFirstFailingStep) {
    struct Case {
        std::string config;
        const char* model;
        Calls calls;  // after CreateQInstance
    } cases[] = {
        {M610("[[module.fault]]\nop = \"GET_ADC_PARS\"\nalways = true\n"), "M610",
         {"OpenModule", "GET_MODULE_DESCRIPTION", "GET_ADC_PARS"}},
        {M610("revision = \"B\"\n[[module.fault]]\nop = \"SET_DAC_PARS\"\nalways = true\n"), "M610",
         {"OpenModule", "GET_MODULE_DESCRIPTION", "GET_ADC_PARS", "SET_ADC_PARS", "GET_DAC_PARS", "SET_DAC_PARS"}},
        {M840("[[module.fault]]\nop = \"SET_ADC_PARS\"\nalways = true\n"), "M840",
         {"OpenModule", "GET_MODULE_DESCRIPTION", "CHECK_MODULE", "GetLastErrorText", "GET_ADC_PARS", "SET_ADC_PARS"}},
    };
    // The faults sit at three depths: reading the ADC settings, setting the DAC, and setting the
    // M840's ADC. The whole call list is compared, so it also shows that nothing follows the
    // failing call, neither a later step nor an undoing one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Configure(c.config);
        ICM24* adapter = CreateAdapterInstance(c.model);
        ASSERT_NE(adapter, nullptr);
        ClearTrace();
        EXPECT_EQ(adapter->OpenModule(0), 0);
        EXPECT_EQ(CallNames(), c.calls);
        adapter->ReleaseInstance();
    }
}

// ---- TCM840 -----------------------------------------------------------------------------

TEST_F(AdapterTest, M840OpenPreparesTheModuleOnlyWhenNeeded) {
    // The cases are the three ways through the open. A ready module passes its check at once. An
    // unprepared one fails the check, is prepared and is checked again. When the first description
    // read fails, the module is prepared and checked before the description is read a second time;
    // the fault hits call 1 only, so that second read succeeds.
    struct Case {
        std::string extra;
        Calls calls;      // from OpenModule to GetLastErrorText
        size_t prepares;  // PREPARE_MODULE calls in the whole open, each with no firmware file
    } cases[] = {
        {"", {"OpenModule", "GET_MODULE_DESCRIPTION", "CHECK_MODULE", "GetLastErrorText"}, 0},
        {"prepared = false\n",
         {"OpenModule", "GET_MODULE_DESCRIPTION", "CHECK_MODULE", "PREPARE_MODULE", "CHECK_MODULE", "GetLastErrorText"},
         1},
        {"[[module.fault]]\nop = \"GET_MODULE_DESCRIPTION\"\nat = 1\n",
         {"OpenModule", "GET_MODULE_DESCRIPTION", "PREPARE_MODULE", "CHECK_MODULE", "GET_MODULE_DESCRIPTION",
          "GetLastErrorText"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        Configure(M840(c.extra));
        ICM24* adapter = CreateAdapterInstance("M840");
        ASSERT_NE(adapter, nullptr);
        ClearTrace();
        ASSERT_NE(adapter->OpenModule(0), 0);
        Calls calls = CallNames();
        // Only the start of the list is compared, as the ADC and DAC settings follow it. This size
        // check keeps the iterator range below within the list.
        ASSERT_GE(calls.size(), c.calls.size());
        EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<long>(c.calls.size())), c.calls);
        EXPECT_EQ(Count("PREPARE_MODULE("), c.prepares);
        // Equal to the count above, so every prepare call was made with a null firmware file.
        EXPECT_EQ(Count("PREPARE_MODULE(null)"), c.prepares);
        adapter->ReleaseInstance();
    }
}

TEST_F(AdapterTest, M840OpenFailsWhenPreparingDoesNotHelp) {
    Configure(M840("prepared = false\n[[module.fault]]\nop = \"PREPARE_MODULE\"\nalways = true\n"));
    ICM24* adapter = CreateAdapterInstance("M840");
    ASSERT_NE(adapter, nullptr);
    ClearTrace();
    EXPECT_EQ(adapter->OpenModule(0), 0);
    // A failed prepare ends the open at once, with no second CHECK_MODULE as there is after a
    // successful one.
    EXPECT_EQ(CallNames(), (Calls{"OpenModule", "GET_MODULE_DESCRIPTION", "CHECK_MODULE", "PREPARE_MODULE"}));
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M840OpenAppliesStartUpSettingsAndTheDacBuffer) {
    Configure(M840("dac = false\nadc_offset = [1.0, 2.0, 3.0, 4.0]\nadc_scale = [0.9, 0.8, 0.7, 0.6]\n"
                   "dac_offset = [5.0, 6.0]\ndac_scale = [1.5, 2.5]\n"));
    ICM24* adapter = Opened("M840");
    ASSERT_NE(adapter, nullptr);
    // The DAC is configured even though the description reports none.
    EXPECT_EQ(Count("SET_ADC_PARS(clock=0, count=4, list=0040, rate=100.000, buffer=0+12288, offset0=1.000) = 1"), 1u)
        << testing::PrintToString(Trace());
    // The DAC buffer begins at 12288, right behind the ADC buffer that fills words 0 to 12287, so
    // a change to one size has to keep the two from overlapping.
    EXPECT_EQ(Count("SET_DAC_PARS(rate=100.000, buffer=12288+4032) = 1"), 1u) << testing::PrintToString(Trace());

    M24_ADC_PARS adc;
    ASSERT_NE(adapter->GET_ADC_PARS(&adc), 0);
    EXPECT_EQ(adc.ClockOutputEnable, 0);
    EXPECT_EQ(adc.ChannelCount, 4);
    EXPECT_EQ(adc.ChannelList[3], 0x43);
    EXPECT_DOUBLE_EQ(adc.AdcOffset[3], 4.0);
    EXPECT_DOUBLE_EQ(adc.AdcScale[0], 0.9);
    M24_DAC_PARS dac;
    ASSERT_NE(adapter->GET_DAC_PARS(&dac), 0);
    EXPECT_DOUBLE_EQ(dac.DacRate, 100.0);
    EXPECT_DOUBLE_EQ(dac.DacOffset[1], 6.0);
    EXPECT_DOUBLE_EQ(dac.DacScale[0], 1.5);
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M840ClampsClockOutputAndSizesTheAdcBuffer) {
    Configure(M840());
    ICM24* adapter = Opened("M840");
    ASSERT_NE(adapter, nullptr);
    // The buffer follows the total rate at 100 words per unit: 1.0 gives 100 words and 0.1 gives
    // 10. The adapter stays open through all cases and the library keeps the last buffer, so their
    // order matters: the third case needs no second call only because the second one left the
    // buffer at the cap, and the fifth needs one again because the fourth shrank it to 64.
    struct Case {
        WORD clock;
        WORD channels;
        double rate;                 // kHz over all channels; the module reports rate / channels
        WORD clockBack;
        const char* secondSet;       // nullptr: the buffer needs no second SET_ADC_PARS
    } cases[] = {
        {2, 1, 1.0, 0, "buffer=0+192"},        // 100 words, rounded to 96, doubled
        {1, 4, 400.0, 1, "buffer=0+12288"},    // 40000 words: the cap again after 192
        {1, 4, 400.0, 1, nullptr},             // the library already holds the cap
        {1, 1, 0.1, 1, "buffer=0+64"},         // 10 words: at least 32
        {0, 2, 320.0, 0, "buffer=0+12288"},    // far above the cap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ClearTrace();
        M24_ADC_PARS adc;
        ASSERT_NE(adapter->GET_ADC_PARS(&adc), 0);
        adc.ClockOutputEnable = c.clock;
        adc.ChannelCount = c.channels;
        for (WORD i = 0; i < c.channels; i++) adc.ChannelList[i] = i;
        adc.AdcRate = c.rate;
        adc.AdcReal2 = 0.0;
        ASSERT_NE(adapter->SET_ADC_PARS(&adc), 0);
        EXPECT_EQ(adc.ClockOutputEnable, c.clockBack);
        // For example, 400 over 4 channels is reported as 100, and 320 over 2 as 160.
        EXPECT_NEAR(adc.FrameRate, c.rate / c.channels, 1e-9);
        std::vector<std::string> sets;
        for (const std::string& line : Trace())
            if (line.rfind("SET_ADC_PARS(", 0) == 0) sets.push_back(line);
        // Must be an ASSERT, since the entries are indexed below. The first call carries the
        // caller's settings; a second one follows only when the buffer has to change.
        ASSERT_EQ(sets.size(), c.secondSet != nullptr ? 2u : 1u);
        EXPECT_NE(sets[0].find("clock=" + std::to_string(c.clockBack) + ","), std::string::npos) << sets[0];
        if (c.secondSet != nullptr) {
            EXPECT_NE(sets[1].find(c.secondSet), std::string::npos) << sets[1];
        }
    }
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M840UserFlashIsThirtyTwoWordsFromWordThirtyTwo) {
    Configure(M840());
    ICM24* adapter = Opened("M840");
    ASSERT_NE(adapter, nullptr);
    WORD words[32];
    // Each word has its own value, so a shifted or swapped address shows up. Word i goes to
    // address 32 + i: the last one, i = 31, is 0x111F at address 63.
    for (int i = 0; i < 32; i++) words[i] = static_cast<WORD>(0x1100 + i);
    ClearTrace();
    // Writing is enabled just for the block and disabled again afterwards; reading back needs no
    // such step.
    ASSERT_NE(adapter->ENABLE_FLASH_WRITE(1), 0);
    ASSERT_NE(adapter->WRITE_USER_FLASH(words), 0);
    ASSERT_NE(adapter->ENABLE_FLASH_WRITE(0), 0);
    EXPECT_EQ(Count("WRITE_FLASH_WORD("), 32u);
    EXPECT_EQ(Count("WRITE_FLASH_WORD(address=32, word=0x1100) = 1"), 1u);
    EXPECT_EQ(Count("WRITE_FLASH_WORD(address=63, word=0x111F) = 1"), 1u);

    WORD back[32];
    memset(back, 0, sizeof back);
    ASSERT_NE(adapter->READ_USER_FLASH(back), 0);
    EXPECT_EQ(Count("READ_FLASH_WORD("), 32u);
    for (int i = 0; i < 32; i++) EXPECT_EQ(back[i], words[i]) << i;
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M840UserFlashStopsAtTheFirstFailingWord) {
    // Each operation has its own call counter, so the writes do not use up the count of the read
    // fault: the third write and the fifth read fail.
    Configure(M840("[[module.fault]]\nop = \"READ_FLASH_WORD\"\nat = 5\n"
                   "[[module.fault]]\nop = \"WRITE_FLASH_WORD\"\nat = 3\n"));
    ICM24* adapter = Opened("M840");
    ASSERT_NE(adapter, nullptr);
    WORD words[32];
    memset(words, 0x5A, sizeof words);
    ClearTrace();
    adapter->ENABLE_FLASH_WRITE(1);
    EXPECT_EQ(adapter->WRITE_USER_FLASH(words), 0);
    EXPECT_EQ(Count("WRITE_FLASH_WORD("), 3u);
    WORD back[32];
    memset(back, 0, sizeof back);
    EXPECT_EQ(adapter->READ_USER_FLASH(back), 0);
    EXPECT_EQ(Count("READ_FLASH_WORD("), 5u);
    // Two words were written before the failing third; the four words read before the
    // failing fifth stay in the buffer.
    EXPECT_EQ(back[0], 0x5A5A);
    EXPECT_EQ(back[1], 0x5A5A);
    // Words 2 and 3 read as 0xFFFF, not 0x5A5A, so neither the failing third write nor anything
    // after it reached the flash. The zero in word 4 is still the one from the memset.
    EXPECT_EQ(back[2], 0xFFFF);
    EXPECT_EQ(back[3], 0xFFFF);
    EXPECT_EQ(back[4], 0);
    adapter->ReleaseInstance();
}

TEST_F(AdapterTest, M840DescriptionIsCopiedWhole) {
    Configure(M840("revision = \"G\"\nserial = \"840S5\"\nfirmware_text = \"2.07\"\nadc_offset = [0.25]\n"));
    ICM24* adapter = Opened("M840");
    ASSERT_NE(adapter, nullptr);
    auto* d = new M24_MODULE_DESCRIPTION;
    memset(d, 0xAB, sizeof *d);
    ASSERT_NE(adapter->GET_MODULE_DESCRIPTION(d), 0);
    EXPECT_STREQ(d->DeviceName, "M24-840");
    EXPECT_STREQ(d->SerialNumber, "840S5");
    EXPECT_EQ(d->Revision, 'G');
    // The configured firmware text appears in the second processor's section here, while the M610
    // reports it in FirmwareVersion and marks the second processor as absent.
    EXPECT_STREQ(d->Processor2FirmwareVersion, "2.07");
    EXPECT_NE(d->Processor2Present, 0u);
    EXPECT_DOUBLE_EQ(d->AdcOffsetCalibration[0], 0.25);
    strcpy(d->Processor2FirmwareVersion, "2.08");
    ASSERT_NE(adapter->WRITE_MODULE_DESCRIPTION(d), 0);
    // Cleared first, so "2.08" has to come back from the module. It also shows that the second
    // processor's section is written, not just read.
    memset(d, 0, sizeof *d);
    ASSERT_NE(adapter->GET_MODULE_DESCRIPTION(d), 0);
    EXPECT_STREQ(d->Processor2FirmwareVersion, "2.08");
    delete d;
    adapter->ReleaseInstance();
}

}  // namespace
