// Listing and opening modules, their information, the statuses and bad arguments.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <set>
#include <string>

#include "libm24_fixture.h"

namespace m24test {
namespace {

using ModuleTest = LibTest;

TEST(StatusText, EveryStatusHasItsOwnTextAndOthersAreUnknown) {
    std::set<std::string> texts;
    // Statuses run downwards from 0 without gaps, so a last status of -n means n + 1 texts. The
    // set drops duplicates, and its size therefore proves that no two statuses share a text.
    for (int s = M24_OK; s >= M24_ERR_STOPPED; s--) {
        std::string text = m24_status_text(s);
        EXPECT_NE(text, "unknown status") << s;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), static_cast<size_t>(1 - M24_ERR_STOPPED));
    EXPECT_STREQ(m24_status_text(1), "unknown status");
    EXPECT_STREQ(m24_status_text(M24_ERR_STOPPED - 1), "unknown status");
    EXPECT_STREQ(m24_status_text(M24_ERR_OVERRUN), "the module dropped samples");
    int major = -1, minor = -1, patch = -1;
    EXPECT_EQ(m24_version(&major, &minor, &patch), M24_OK);
    EXPECT_EQ(major, M24_VERSION_MAJOR);
    EXPECT_EQ(minor, M24_VERSION_MINOR);
    EXPECT_EQ(patch, M24_VERSION_PATCH);
    // Each of the three outputs may be left out.
    EXPECT_EQ(m24_version(nullptr, nullptr, nullptr), M24_OK);
}

TEST_F(ModuleTest, ListsBothModelsWithWhatTheyTellAboutThemselves) {
    Config(Module(3, "M610", "serial = \"610X0042\"\nfirmware = \"3.12\"\nclock_khz = 60000.0\n") +
           Module(7, "M840", "serial = \"840Y0007\"\nfirmware_text = \"5.1 sim\"\ndac = false\n") +
           Module(9, "M610", "revision = \"A\"\n"));
    // One place more than there are modules; the count, not the array size, tells how many entries
    // were filled.
    m24_module_info infos[4];
    size_t count = 0;
    ASSERT_EQ(m24_list(infos, 4, &count), M24_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(infos[0].slot, 3);
    EXPECT_EQ(infos[0].model, M24_MODEL_M610);
    EXPECT_STREQ(infos[0].name, "M24-610");
    EXPECT_STREQ(infos[0].serial, "610X0042");
    EXPECT_STREQ(infos[0].firmware, "3.12");
    // The configuration names no revision for this module, so B is what the simulator gives by
    // default.
    EXPECT_EQ(infos[0].revision, 'B');
    EXPECT_EQ(infos[0].dac_present, 1);
    // Configured in kHz and told in MHz: 60000.0 becomes 60.0.
    EXPECT_DOUBLE_EQ(infos[0].clock_mhz, 60.0);
    EXPECT_EQ(infos[0].flash_bytes, 512u);
    EXPECT_EQ(infos[1].slot, 7);
    EXPECT_EQ(infos[1].model, M24_MODEL_M840);
    EXPECT_STREQ(infos[1].name, "M24-840");
    EXPECT_STREQ(infos[1].serial, "840Y0007");
    EXPECT_STREQ(infos[1].firmware, "5.1 sim");
    EXPECT_EQ(infos[1].dac_present, 0);
    EXPECT_EQ(infos[1].flash_bytes, 64u);
    // An M610 of revision A carries a DAC that the library does not use.
    EXPECT_EQ(infos[2].slot, 9);
    EXPECT_EQ(infos[2].dac_present, 0);

    // Fewer places than modules: the count still tells them all.
    m24_module_info one;
    memset(&one, 0, sizeof one);
    ASSERT_EQ(m24_list(&one, 1, &count), M24_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(one.slot, 3);
    // A null array is allowed when its capacity is 0, which is the way to ask for the count alone.
    // With a capacity of 1 it is an argument error.
    ASSERT_EQ(m24_list(nullptr, 0, &count), M24_OK);
    EXPECT_EQ(count, 3u);
}

TEST_F(ModuleTest, OpensTheFirstASlotOrASerialNumber) {
    Config(Module(2, "M840") + Module(5, "M610", "serial = \"610S0005\"\n"));
    // No slot is given, so the first module that opens is taken, here the M840 in slot 2.
    m24_module* first = Open();
    ASSERT_NE(first, nullptr);
    m24_module_info info;
    ASSERT_EQ(m24_get_info(first, &info), M24_OK);
    EXPECT_EQ(info.slot, 2);
    EXPECT_EQ(info.model, M24_MODEL_M840);
    Close(first);

    m24_module* again = nullptr;
    // No module is held at this point, so every serial number can be read and the answer is a
    // definite not found. The same call further down gives busy because slot 5 is held by then.
    EXPECT_EQ(m24_open_serial(&again, "nope"), M24_ERR_NOT_FOUND);
    m24_module* bySerial = nullptr;
    ASSERT_EQ(m24_open_serial(&bySerial, "610S0005"), M24_OK);
    // Opened without the fixture's Open, so the handle is recorded by hand for TearDown to close.
    opened_.push_back(bySerial);
    ASSERT_EQ(m24_get_info(bySerial, &info), M24_OK);
    EXPECT_EQ(info.slot, 5);
    EXPECT_EQ(info.model, M24_MODEL_M610);

    // Open already in this process: busy; nothing there: not found. A serial number not
    // found while a module could not be looked into may be that module's: busy.
    EXPECT_EQ(m24_open(&again, 5), M24_ERR_BUSY);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(m24_open(&again, 4), M24_ERR_NOT_FOUND);
    EXPECT_EQ(m24_open_serial(&again, "nope"), M24_ERR_BUSY);
    // Slot 2 is free again, slot 5 is held: the first that opens is slot 2.
    m24_module* any = Open();
    ASSERT_NE(any, nullptr);
    ASSERT_EQ(m24_get_info(any, &info), M24_OK);
    EXPECT_EQ(info.slot, 2);
    // The module held here is still listed, with what the base interface tells.
    m24_module_info infos[2];
    size_t count = 0;
    ASSERT_EQ(m24_list(infos, 2, &count), M24_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(infos[1].slot, 5);
    EXPECT_EQ(infos[1].model, M24_MODEL_M610);
    m24_module* none = nullptr;
    // With both modules held the answer is busy and not an empty bus: there are modules, but none
    // can be taken.
    EXPECT_EQ(m24_open(&none, M24_ANY_SLOT), M24_ERR_BUSY);
}

TEST_F(ModuleTest, TakesTheToolsLibraryVersionsAndRefusesOthersAndAnEmptyBus) {
    // 3.3 (the M610 tools') and 3.4 (M24_Clock's) open and stream; others are refused.
    for (const char* version : {"3.3", "3.4"}) {
        SCOPED_TRACE(version);
        Config(Module(0, "M610") + Module(1, "M840"), version);
        // Counting, opening and streaming are each tried, since a version that is accepted for
        // opening must also work for transfers.
        size_t count = 0;
        ASSERT_EQ(m24_list(nullptr, 0, &count), M24_OK);
        EXPECT_EQ(count, 2u);
        m24_module* m = Open(1);
        ASSERT_NE(m, nullptr);
        m24_module_info info;
        ASSERT_EQ(m24_get_info(m, &info), M24_OK);
        EXPECT_EQ(info.model, M24_MODEL_M840);
        Close(m);
        m = Open(0);
        ASSERT_NE(m, nullptr);
        // The zeroed record already selects input 0 as the first channel, so only the second one
        // has to be set.
        m24_adc_config config = {};
        config.channel_count = 2;
        config.channels[1] = 1;
        config.frame_rate = 50000;
        ASSERT_EQ(m24_adc_configure(m, &config, nullptr), M24_OK);
        ASSERT_EQ(m24_adc_start(m), M24_OK);
        int16_t frames[2 * 100];
        size_t got = 0;
        EXPECT_EQ(m24_adc_read(m, frames, 100, &got, nullptr, 5000), M24_OK);
        EXPECT_EQ(got, 100u);
        // The ledger is optional when a stream is stopped.
        EXPECT_EQ(m24_adc_stop(m, nullptr), M24_OK);
        Close(m);
    }
    // The neighbours on both sides of the accepted versions, and the same minor number under
    // another major one, so both parts of the version must be compared.
    for (const char* version : {"3.2", "3.5", "4.4"}) {
        SCOPED_TRACE(version);
        Config(Module(0, "M610"), version);
        m24_module* m = nullptr;
        // Preset to 7 so that the 0 expected below shows that the call clears the count even when
        // it fails.
        size_t count = 7;
        EXPECT_EQ(m24_open(&m, M24_ANY_SLOT), M24_ERR_LIBRARY);
        EXPECT_EQ(m24_list(nullptr, 0, &count), M24_ERR_LIBRARY);
        EXPECT_EQ(count, 0u);
    }
    m24_module* m = nullptr;
    size_t count = 7;
    Config("module = []\n");
    // On an empty bus opening fails, while listing succeeds with a count of 0.
    EXPECT_EQ(m24_open(&m, M24_ANY_SLOT), M24_ERR_NOT_FOUND);
    EXPECT_EQ(m24_list(nullptr, 0, &count), M24_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(ModuleTest, AnOpenThatFailsInTheModuleIsADeviceFailure) {
    // The adapter reads the ADC parameters while it opens the module; the first read fails.
    Config(Module(0, "M610", "[[module.fault]]\nop = \"GET_ADC_PARS\"\nat = 1\n"));
    m24_module* m = nullptr;
    EXPECT_EQ(m24_open(&m, 0), M24_ERR_DEVICE);
    EXPECT_EQ(m, nullptr);
    // Nothing of the failed open stays behind: the module opens at the next try.
    EXPECT_EQ(m24_open(&m, 0), M24_OK);
    // The handle came straight from m24_open, so it is handed to the fixture to be closed.
    opened_.push_back(m);
}

TEST_F(ModuleTest, LastErrorCarriesTheLibrarysTextAndCodeAndIsClearedBySuccess) {
    // The fault is set for the first TTL_OUT only, so the second write below succeeds and can show
    // that success clears the error.
    Config(Module(0, "M610", "[[module.fault]]\nop = \"TTL_OUT\"\nat = 1\nerror = 1234\ntext = \"wire cut\"\n"));
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LastError(m), "");
    EXPECT_EQ(m24_ttl_write(m, 1), M24_ERR_DEVICE);
    unsigned long code = 0;
    // The text is the name of the failed operation, a colon and the library's own text; the code
    // is passed on unchanged.
    EXPECT_EQ(LastError(m, &code), "TTL_OUT: wire cut");
    EXPECT_EQ(code, 1234u);
    // A short buffer gets the start, always ended.
    char small[5];
    ASSERT_EQ(m24_last_error(m, small, sizeof small, nullptr), M24_OK);
    EXPECT_STREQ(small, "TTL_");
    EXPECT_EQ(m24_ttl_write(m, 1), M24_OK);
    EXPECT_EQ(LastError(m, &code), "");
    EXPECT_EQ(code, 0u);
}

TEST_F(ModuleTest, TwoModulesOpenAtOnceStreamIndependently) {
    Config(Module(0, "M610", CountingInputs(2)) + Module(1, "M840", CountingInputs(2)));
    m24_module* a = Open(0);
    m24_module* b = Open(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    StartCounting(a, 2, 20000);
    // One channel here against two on the other module, so settings or data shared between the
    // handles would show in the values or the ledgers.
    StartCounting(b, 1, 20000);
    int16_t fa[2 * 3000], fb[3000];
    size_t na = 0, nb = 0;
    ASSERT_EQ(m24_adc_read(a, fa, 3000, &na, nullptr, 5000), M24_OK);
    ASSERT_EQ(m24_adc_read(b, fb, 3000, &nb, nullptr, 5000), M24_OK);
    // Input 1 starts at 1000, so at scan 5 the first module must give 5 and 1005 and the second
    // one 5.
    for (int64_t k = 0; k < 3000; k++) {
        ASSERT_EQ(fa[2 * k], Counted(0, k));
        ASSERT_EQ(fa[2 * k + 1], Counted(1, k));
        ASSERT_EQ(fb[k], Counted(0, k));
    }
    m24_adc_ledger la, lb;
    EXPECT_EQ(m24_adc_stop(a, &la), M24_OK);
    EXPECT_EQ(m24_adc_stop(b, &lb), M24_OK);
    // The ledger counts samples, not scans: 3000 scans of two channels are 6000, and of one
    // channel 3000.
    EXPECT_EQ(la.delivered, 6000);
    EXPECT_EQ(lb.delivered, 3000);
}

TEST_F(ModuleTest, ThreadsOpenAndCloseModulesOfTheirOwnAtOnce) {
    Config(Module(0, "M610") + Module(1, "M840") + Module(2, "M610"));
    std::atomic<int> failures{0}, ready{0};
    std::vector<std::thread> threads;
    for (int slot = 0; slot < 3; slot++) {
        threads.emplace_back([slot, &failures, &ready] {
            // The threads wait for each other here, so that their first opens really overlap
            // instead of running one after another.
            ready++;
            while (ready.load() < 3) std::this_thread::yield();
            for (int i = 0; i < 30; i++) {
                m24_module* m = nullptr;
                m24_module_info info;
                // The conditions run from left to right and stop at the first failure, so info is
                // only read after it has been filled. Slot and model are compared to catch a
                // handle that got another thread's module.
                if (m24_open(&m, slot) != M24_OK || m24_get_info(m, &info) != M24_OK || info.slot != slot ||
                    info.model != (slot == 1 ? M24_MODEL_M840 : M24_MODEL_M610) || m24_close(m) != M24_OK)
                    failures++;
            }
        });
    }
    // All threads are joined before the count is read, and before the atomics they refer to go out
    // of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Every call with a null handle, or a null where a record must be, is an argument error.
TEST_F(ModuleTest, NullHandlesAndPointersAreArgumentErrors) {
    Config(Module(0, "M610"));
    m24_module_info info;
    m24_adc_config config = {};
    m24_adc_ledger al;
    m24_dac_ledger dl;
    int16_t buffer[8] = {};
    double volts[8];
    size_t n = 0;
    uint16_t word = 0;
    char text[8];
    unsigned char flash[512];
    m24_module* out = nullptr;
    EXPECT_EQ(m24_close(nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_open(nullptr, 0), M24_ERR_ARGUMENT);
    // 127 and -2 lie outside the accepted slots. That is an argument error, unlike a valid slot
    // with nothing in it, which is not found.
    EXPECT_EQ(m24_open(&out, 127), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_open(&out, -2), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_open_serial(&out, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_list(nullptr, 1, &n), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_list(&info, 1, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_get_info(nullptr, &info), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_last_error(nullptr, text, sizeof text, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_configure(nullptr, &config, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_start(nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_read(nullptr, buffer, 1, &n, nullptr, 0), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_stop(nullptr, &al), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_ledger_get(nullptr, &al), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_to_volts(nullptr, buffer, 2, volts), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_set_codes(nullptr, 0, 0), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_set_volts(nullptr, 0, 0), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_volts_to_codes(nullptr, 0, 0, buffer), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_start(nullptr, 1000, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_write(nullptr, buffer, 1, &n, 0), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_stop(nullptr, 0, 0, &dl), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_ledger_get(nullptr, &dl), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_ttl_enable(nullptr, 1), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_ttl_read(nullptr, &word), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_ttl_write(nullptr, 1), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_flash_read(nullptr, flash, sizeof flash), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_flash_write(nullptr, flash, sizeof flash), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_flash_erase(nullptr), M24_ERR_ARGUMENT);

    // From here on the handle is valid, so the null pointer is the only thing left to refuse.
    m24_module* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m24_get_info(m, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_last_error(m, nullptr, 4, nullptr), M24_ERR_ARGUMENT);
    // With a size of 0 there is nothing to store, so a null text is accepted; with a size of 4 it
    // is not.
    EXPECT_EQ(m24_last_error(m, nullptr, 0, nullptr), M24_OK);
    EXPECT_EQ(m24_adc_configure(m, nullptr, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_adc_ledger_get(m, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_ttl_read(m, nullptr), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_dac_volts_to_codes(m, 0, 0, nullptr), M24_ERR_ARGUMENT);
    // 512 is the right size for the flash of an M610, so the refusal cannot come from the size
    // check.
    EXPECT_EQ(m24_flash_read(m, nullptr, 512), M24_ERR_ARGUMENT);
    EXPECT_EQ(m24_flash_write(m, nullptr, 512), M24_ERR_ARGUMENT);
}

}  // namespace
}  // namespace m24test
