// The configuration file's shapes: what each key accepts besides its plainest form (one table
// for `module`, one number for a calibration table, byte strings with separators, the TTL
// inputs' constant), and the one-line refusal of a value of the wrong kind or size.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim_fixture.h"

namespace simtest {
namespace {

class ConfigTest : public SimTest {};

struct Refusal {
    std::string text;
    std::string where;  // ":line: key: reason" expected after the file name (the name line is 1)
};

TEST_F(ConfigTest, AValueOfTheWrongKindOrSizeIsRefusedWithOneLine) {
    const std::string bytes129(129 * 2, '0');
    std::string entries129 = "[";
    for (int i = 0; i < 129; i++) entries129 += i ? ", 1.0" : "1.0";
    entries129 += "]";
    const Refusal cases[] = {
        {"engine_tick_us = 1.5\n", ":2: engine_tick_us: expected an integer"},
        {"engine_tick_us = 50\n", ":2: engine_tick_us: value 50 out of range 100..5000"},
        {"dac_fifo_frames = 0\n", ":2: dac_fifo_frames: value 0 out of range 1..16777216"},
        {"trace_io = 1\n", ":2: trace_io: expected true or false"},
        {"library_version = 3.3\n", ":2: library_version: expected a string"},
        {"library_version = \"3\"\n", ":2: library_version: expected \"major.minor\", e.g. \"3.3\""},
        {"library_version = \"3.3.1\"\n", ":2: library_version: expected \"major.minor\", e.g. \"3.3\""},
        {"module = 3\n", ":2: module: expected a table or an array of tables"},
        {"module = [3]\n", ":2: module: expected a table"},
        // Two modules that both take the default slot: the second one's table is named.
        {"[[module]]\n[[module]]\n", ":3: module[1].slot: slot 0 is used twice"},
        {"[[module]]\nfirmware = \"3.256\"\n", ":3: module[0].firmware: expected \"major.minor\", e.g. \"3.10\""},
        {"[[module]]\nfirmware_text = \"" + std::string(586, 'v') + "\"\n", ":3: module[0].firmware_text: too long"},
        {"[[module]]\nrevision = \"AB\"\n", ":3: module[0].revision: expected one character"},
        {"[[module]]\nserial = 610\n", ":3: module[0].serial: expected a string"},
        {"[[module]]\ndac = \"yes\"\n", ":3: module[0].dac: expected true or false"},
        {"[[module]]\ndescriptor = 5\n", ":3: module[0].descriptor: expected an array of bytes or a hex string"},
        {"[[module]]\ndescriptor = \"" + bytes129 + "\"\n", ":3: module[0].descriptor: more than 128 bytes"},
        {"[[module]]\ndescriptor = [1, 256]\n", ":3: module[0].descriptor: value 256 out of range 0..255"},
        {"[[module]]\nuser_flash = \"" + std::string(513 * 2, 'F') + "\"\n",
         ":3: module[0].user_flash: more than 512 bytes"},
        {"[[module]]\nadc_offset = \"0\"\n", ":3: module[0].adc_offset: expected a number or an array of numbers"},
        {"[[module]]\nadc_scale = " + entries129 + "\n", ":3: module[0].adc_scale: more than 128 entries"},
        {"[[module]]\nttl_in = 5\n", ":3: module[0].ttl_in: expected a table"},
        {"[[module]]\nttl_in = { mode = \"random\" }\n",
         ":3: module[0].ttl_in.mode: expected \"constant\" or \"loopback\""},
        {"[[module]]\nttl_in = { value = 0x10000 }\n", ":3: module[0].ttl_in.value: value 65536 out of range 0..65535"},
        {"[[module]]\nttl_in = { level = 1 }\n", ":3: module[0].ttl_in.level: unknown key"},
        {"[[module]]\nstream = 1\n", ":3: module[0].stream: expected a table"},
        {"[[module]]\n[module.stream]\ndac_underruns = -1\n",
         ":4: module[0].stream.dac_underruns: value -1 out of range"},
        {"[[module]]\n[[module.fault]]\nop = \"START_ADC\"\nalways = false\n",
         ":5: module[0].fault[0].always: only 'always = true' makes sense"},
        {"[[module]]\n[[module.fault]]\nop = \"START_ADC\"\nat = 0\n",
         ":5: module[0].fault[0].at: value 0 out of range"},
        {"[[module]]\n[[module.fault]]\nop = 7\n", ":4: module[0].fault[0].op: expected a string"},
    };
    for (const Refusal& c : cases) {
        Config(c.text);
        ::testing::internal::CaptureStderr();
        void* p = CreateQInstance("m610");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, nullptr) << c.text;
        if (p != nullptr) static_cast<IQM610*>(p)->ReleaseInstance();
        EXPECT_EQ(err.rfind("m24sim: " + Path("sim.toml") + c.where, 0), 0u) << "config:\n" << c.text << "message: " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// `[module]` (one table rather than an array of them) describes one module.
TEST_F(ConfigTest, OneModuleTableIsOneModule) {
    Config("[module]\nslot = 4\nserial = \"610T0004\"\n");
    OpenRefused(0);  // the default module's slot stays empty
    Release();
    IQM610* m = Open(4);
    ASSERT_NE(m, nullptr);
    MODULE_DESCRIPTION d{};
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    EXPECT_STREQ(d.SerialNumber, "610T0004");
}

// A calibration table given as one number holds it in all 128 entries; an array shorter than
// the table leaves the rest at the defaults (offset 0, scale 1).
TEST_F(ConfigTest, ACalibrationNumberFillsTheWholeTable) {
    Config("[[module]]\ndac_offset = -2.5\ndac_scale = 0.75\nadc_offset = [4.0, 5.0]\nadc_scale = [2.0]\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    MODULE_DESCRIPTION d{};
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    for (int i = 0; i < 128; i++) {
        // Copies: the record is packed, its doubles are not aligned.
        const double dacOffset = d.DacOffsetCalibration[i], dacScale = d.DacScaleCalibration[i];
        const double adcOffset = d.AdcOffsetCalibration[i], adcScale = d.AdcScaleCalibration[i];
        EXPECT_EQ(dacOffset, -2.5) << i;
        EXPECT_EQ(dacScale, 0.75) << i;
        EXPECT_EQ(adcOffset, i == 0 ? 4.0 : i == 1 ? 5.0 : 0.0) << i;
        EXPECT_EQ(adcScale, i == 0 ? 2.0 : 1.0) << i;
    }
}

// Hex digits may be grouped with spaces, tabs, colons and line breaks; bytes may also be an
// array. What is not given is 0 in the descriptor area and erased (0xFF) in the user flash.
TEST_F(ConfigTest, ByteStringsMaySeparateTheirBytes) {
    Config("[[module]]\ndescriptor = \"\"\"4D:32 34\t2d\n36\"\"\"\nuser_flash = [1, 2, 255, 0]\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    BYTE descriptor[ModuleMemory::DescriptorAreaSize];
    ASSERT_TRUE(m->ReadModuleMemory(descriptor, sizeof descriptor, ModuleMemory::DescriptorArea));
    const BYTE head[] = {0x4D, 0x32, 0x34, 0x2D, 0x36};
    for (size_t i = 0; i < sizeof descriptor; i++)
        EXPECT_EQ(descriptor[i], i < sizeof head ? head[i] : 0) << i;
    BYTE flash[UserFlashSize];
    ASSERT_TRUE(m->READ_USER_FLASH(flash));
    const BYTE given[] = {1, 2, 255, 0};
    for (size_t i = 0; i < sizeof flash; i++) EXPECT_EQ(flash[i], i < sizeof given ? given[i] : 0xFF) << i;
}

// TTL inputs in constant mode (the default, or named) read the configured value whatever the
// outputs do.
TEST_F(ConfigTest, ConstantTtlInputsReadTheirValue) {
    for (const char* table : {"{ mode = \"constant\", value = 0x1234 }", "{ value = 0x1234 }"}) {
        Config(std::string("[[module]]\nttl_in = ") + table + "\n");
        IQM610* m = Open();
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->ENABLE_TTL_OUT(1));
        ASSERT_TRUE(m->TTL_OUT(0x00FF));
        WORD value = 0;
        ASSERT_TRUE(m->TTL_IN(&value));
        EXPECT_EQ(value, 0x1234) << table;
        Release();
    }
}

}  // namespace
}  // namespace simtest
