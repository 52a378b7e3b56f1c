// The simulated M840 through its own interface: what it refuses and what it keeps after a
// refusal (an unprepared module, ADC and DAC buffer placement, the clock output switch, the
// user flash word range).
#include "sim_fixture.h"

#include "devaccess/qusbapi_m840.h"

#include <functional>
#include <string>

namespace simtest {
namespace {

class M840Test : public SimTest {
protected:
    void TearDown() override {
        if (m840_ != nullptr) m840_->ReleaseInstance();
        m840_ = nullptr;
        SimTest::TearDown();
    }

    // An M840 in slot 0 with `extra` in its table, opened.
    IQM840* OpenM840(const std::string& extra = "") {
        Config("[[module]]\nmodel = \"M840\"\n" + extra);
        m840_ = static_cast<IQM840*>(CreateQInstance("m840"));
        EXPECT_NE(m840_, nullptr);
        if (m840_ != nullptr) {
            EXPECT_TRUE(m840_->OpenModule(0)) << Error();
        }
        return m840_;
    }

    // The last failure as "<code> <text>", which reading clears.
    std::string Error() {
        LAST_ERROR_INFO info{};
        if (m840_ == nullptr || !m840_->GetLastErrorText(&info)) return "(no error text)";
        return std::to_string(info.ErrorCode) + " " + info.ErrorText;
    }

    IQM840* m840_ = nullptr;
};

TEST_F(M840Test, UnpreparedModuleRefusesConverterCallsUntilPrepared) {
    IQM840* m = OpenM840("prepared = false\n");
    ASSERT_NE(m, nullptr);
    const std::string notReady = "21 The module is not prepared (PREPARE_MODULE first)";
    // Records that a prepared module takes as they are, so only the missing preparation
    // refuses them.
    M840_ADC_PARS adc{};
    adc.ChannelCount = 1;
    adc.AdcRate = 100.0;
    adc.AdcBufferLength = 0x3000;
    M840_DAC_PARS dac{};
    dac.DacRate = 100.0;
    dac.DacBufferStart = 0x3000;
    dac.DacBufferLength = 0x0FC0;
    EXPECT_FALSE(m->CHECK_MODULE());
    EXPECT_EQ(Error(), notReady);
    struct Call {
        const char* name;
        std::function<QBOOL()> call;
    } calls[] = {
        {"GET_ADC_PARS", [&] { return m->GET_ADC_PARS(&adc); }}, {"SET_ADC_PARS", [&] { return m->SET_ADC_PARS(&adc); }},
        {"GET_DAC_PARS", [&] { return m->GET_DAC_PARS(&dac); }}, {"SET_DAC_PARS", [&] { return m->SET_DAC_PARS(&dac); }},
        {"START_ADC", [&] { return m->START_ADC(); }},           {"STOP_ADC", [&] { return m->STOP_ADC(); }},
        {"START_DAC", [&] { return m->START_DAC(); }},           {"STOP_DAC", [&] { return m->STOP_DAC(); }},
    };
    for (const Call& c : calls) {
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(Error(), notReady) << c.name;
    }
    // The description and the name do not need a prepared module.
    M840_MODULE_DESCRIPTION d{};
    EXPECT_TRUE(m->GET_MODULE_DESCRIPTION(&d)) << Error();
    char name[16] = {};
    EXPECT_TRUE(m->GetModuleName(name));
    EXPECT_STREQ(name, "M840");

    ASSERT_TRUE(m->PREPARE_MODULE(nullptr)) << Error();
    EXPECT_TRUE(m->CHECK_MODULE()) << Error();
    for (const Call& c : calls) EXPECT_TRUE(c.call()) << c.name << ": " << Error();
    EXPECT_EQ(+adc.AdcBufferLength, 0x3000);
    // Opening again brings the configured state back: not prepared.
    ASSERT_TRUE(m->OpenModule(0));
    EXPECT_FALSE(m->CHECK_MODULE());
}

// SET_ADC_PARS refuses a clock output switch other than 0 or 1 and an ADC buffer that does
// not lie inside words 0..12287; a refused record changes nothing.
TEST_F(M840Test, AdcRecordRefusals) {
    IQM840* m = OpenM840();
    ASSERT_NE(m, nullptr);
    struct Case {
        WORD clock, start, length;
        std::string error;  // "" = accepted
    } cases[] = {
        {0, 0, 0x3000, ""},
        {1, 0, 0x3000, ""},
        {2, 0, 0x3000, "87 ClockOutputEnable 2 is not 0 or 1"},
        {0xFFFF, 0, 0x3000, "87 ClockOutputEnable 65535 is not 0 or 1"},
        {0, 0, 0, "87 ADC buffer 0+0 outside words 0..12287"},
        {0, 0, 0x3001, "87 ADC buffer 0+12289 outside words 0..12287"},
        {0, 1, 0x3000, "87 ADC buffer 1+12288 outside words 0..12287"},
        {0, 0x2FFF, 1, ""},
        {0, 0x2FFF, 2, "87 ADC buffer 12287+2 outside words 0..12287"},
        {0, 0xFFFF, 0x3000, "87 ADC buffer 65535+12288 outside words 0..12287"},
        {1, 0x1800, 0x1800, ""},
    };
    M840_ADC_PARS kept{};
    ASSERT_TRUE(m->GET_ADC_PARS(&kept));
    for (const Case& c : cases) {
        SCOPED_TRACE("clock " + std::to_string(c.clock) + ", buffer " + std::to_string(c.start) + "+" +
                     std::to_string(c.length));
        M840_ADC_PARS p = kept;
        p.ClockOutputEnable = c.clock;
        p.ChannelCount = 4;
        p.AdcRate = 400.0;
        p.AdcBufferStart = c.start;
        p.AdcBufferLength = c.length;
        EXPECT_EQ(m->SET_ADC_PARS(&p) != 0, c.error.empty());
        M840_ADC_PARS now{};
        ASSERT_TRUE(m->GET_ADC_PARS(&now));
        if (c.error.empty()) {
            EXPECT_EQ(+now.ClockOutputEnable, c.clock);
            EXPECT_EQ(+now.AdcBufferStart, c.start);
            EXPECT_EQ(+now.AdcBufferLength, c.length);
            EXPECT_EQ(+now.FrameRate, 100.0);  // 400 kHz over four channels
            kept = now;
        } else {
            EXPECT_EQ(Error(), c.error);
            EXPECT_EQ(+now.ClockOutputEnable, +kept.ClockOutputEnable);
            EXPECT_EQ(+now.AdcBufferStart, +kept.AdcBufferStart);
            EXPECT_EQ(+now.AdcBufferLength, +kept.AdcBufferLength);
        }
    }
}

// SET_DAC_PARS needs a rate above 0 and at most 200 kHz, and a DAC buffer that starts behind
// the ADC buffer as it stands and ends at word 16383 at most.
TEST_F(M840Test, DacRecordRefusalsFollowTheAdcBuffer) {
    IQM840* m = OpenM840();
    ASSERT_NE(m, nullptr);
    struct Case {
        WORD adcLength;  // the ADC buffer is 0+adcLength
        double rate;
        WORD start, length;
        std::string error;
    } cases[] = {
        {0x3000, 100.0, 0x3000, 0x0FC0, ""},
        {0x3000, 100.0, 0x3000, 0x1000, ""},  // ends at word 16383
        {0x3000, 100.0, 0x3000, 0x1001, "87 DAC buffer 12288+4097 overlaps the ADC buffer or ends past word 16383"},
        {0x3000, 100.0, 0x2FFF, 0x0100, "87 DAC buffer 12287+256 overlaps the ADC buffer or ends past word 16383"},
        {0x3000, 100.0, 0x3000, 0, "87 DAC buffer 12288+0 overlaps the ADC buffer or ends past word 16383"},
        {0x1800, 100.0, 0x1800, 0x2800, ""},  // a smaller ADC buffer leaves more room
        {0x1800, 100.0, 0x17FF, 0x0100, "87 DAC buffer 6143+256 overlaps the ADC buffer or ends past word 16383"},
        {0x3000, 200.0, 0x3000, 0x0FC0, ""},
        {0x3000, 200.5, 0x3000, 0x0FC0, "87 DacRate 200.5 kHz out of range (above 0, at most 200 kHz)"},
        {0x3000, 0.0, 0x3000, 0x0FC0, "87 DacRate 0 kHz out of range (above 0, at most 200 kHz)"},
        {0x3000, -1.0, 0x3000, 0x0FC0, "87 DacRate -1 kHz out of range (above 0, at most 200 kHz)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ADC 0+" + std::to_string(c.adcLength) + ", DAC " + std::to_string(c.rate) + " kHz at " +
                     std::to_string(c.start) + "+" + std::to_string(c.length));
        M840_ADC_PARS adc{};
        ASSERT_TRUE(m->GET_ADC_PARS(&adc));
        adc.AdcBufferStart = 0;
        adc.AdcBufferLength = c.adcLength;
        ASSERT_TRUE(m->SET_ADC_PARS(&adc)) << Error();
        M840_DAC_PARS before{};
        ASSERT_TRUE(m->GET_DAC_PARS(&before));
        M840_DAC_PARS p = before;
        p.DacRate = c.rate;
        p.DacBufferStart = c.start;
        p.DacBufferLength = c.length;
        EXPECT_EQ(m->SET_DAC_PARS(&p) != 0, c.error.empty());
        M840_DAC_PARS now{};
        ASSERT_TRUE(m->GET_DAC_PARS(&now));
        if (c.error.empty()) {
            EXPECT_EQ(+now.DacBufferStart, c.start);
            EXPECT_EQ(+now.DacBufferLength, c.length);
        } else {
            EXPECT_EQ(Error(), c.error);
            EXPECT_EQ(+now.DacBufferStart, +before.DacBufferStart);
            EXPECT_EQ(+now.DacBufferLength, +before.DacBufferLength);
            EXPECT_EQ(+now.DacRate, +before.DacRate);
        }
    }
}

// The user flash is 256 words, word n being bytes 2n (low) and 2n + 1; writing needs
// flash writes enabled; a word past the end is refused either way.
TEST_F(M840Test, FlashWordsAndTheirRange) {
    IQM840* m = OpenM840("user_flash = [0x11, 0x22, 0x33]\n");
    ASSERT_NE(m, nullptr);
    WORD word = 0;
    ASSERT_TRUE(m->READ_FLASH_WORD(0, &word)) << Error();
    EXPECT_EQ(word, 0x2211);
    ASSERT_TRUE(m->READ_FLASH_WORD(1, &word)) << Error();
    EXPECT_EQ(word, 0xFF33);  // the rest of the flash is erased
    EXPECT_FALSE(m->WRITE_FLASH_WORD(1, 0x1234));  // writes not enabled
    EXPECT_EQ(Error().substr(0, 2), "5 ");
    ASSERT_TRUE(m->READ_FLASH_WORD(1, &word));
    EXPECT_EQ(word, 0xFF33);

    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    ASSERT_TRUE(m->WRITE_FLASH_WORD(255, 0xBEEF)) << Error();
    ASSERT_TRUE(m->READ_FLASH_WORD(255, &word));
    EXPECT_EQ(word, 0xBEEF);
    for (WORD address : {WORD(256), WORD(0x8000), WORD(0xFFFF)}) {
        SCOPED_TRACE(address);
        const std::string refused = "87 Flash word " + std::to_string(address) + " does not exist (0..255)";
        word = 0x5A5A;
        EXPECT_FALSE(m->READ_FLASH_WORD(address, &word));
        EXPECT_EQ(Error(), refused);
        EXPECT_EQ(word, 0x5A5A);
        EXPECT_FALSE(m->WRITE_FLASH_WORD(address, 0x0000));
        EXPECT_EQ(Error(), refused);
    }
    // Nothing was written past the end onto the last word.
    ASSERT_TRUE(m->READ_FLASH_WORD(255, &word));
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_FALSE(m->READ_FLASH_WORD(0, nullptr));
    EXPECT_EQ(Error().substr(0, 3), "87 ");
}

}  // namespace
}  // namespace simtest
