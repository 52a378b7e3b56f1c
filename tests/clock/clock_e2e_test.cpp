// M24_Clock end to end: the program against the simulated library, with keys on its
// standard input. The program prints Russian texts converted to the console's character
// set, UTF-8 here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock_texts.h"
#include "harness.h"

namespace {

using e2e::EndsWith;

using namespace clocktexts;

std::string Module(const std::string& model, char revision, const std::string& extra = "", int slot = 0) {
    return "[[module]]\nslot = " + std::to_string(slot) + "\nmodel = \"" + model + "\"\nrevision = \"" +
           std::string(1, revision) + "\"\n" + extra;
}

std::string Config(const std::string& modules, const std::string& version = "3.4") {
    return "library_version = \"" + version + "\"\n" + modules;
}

// A run that presses Escape after the indicator has been going for a while.
e2e::Run EscapeRun(const std::string& config, int afterMs = 1200) {
    e2e::Run run;
    run.program = "M24_Clock";
    run.config = config;
    run.keys = {{kPrompt, afterMs, "\x1b"}};
    return run;
}

// A run that ends by itself (a failure); Escape is never needed.
e2e::Run PlainRun(const std::string& config) {
    e2e::Run run;
    run.program = "M24_Clock";
    run.config = config;
    run.timeoutMs = 30000;
    return run;
}

// ---- Normal runs ------------------------------------------------------------------------

TEST(ClockE2E, RelaysTheClockAndStreamsUntilEscape) {
    struct Case {
        const char* model;
        char revision;
        const char* moduleLine;
        const char* samples;  // per request
    } cases[] = {
        {"M610", 'B', " Модуль M24-610:\n", "samples=65536, timeout=1163"},
        {"M840", 'F', " Модуль M24-840:\n", "samples=262144, timeout=1655"},
        {"M840", 'G', " Модуль M24-840:\n", "samples=262144, timeout=1655"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.revision);
        e2e::Sandbox box;
        // Long enough for several requests of either model to complete.
        // A module FIFO far smaller than one request: it overflows as soon as the program lets
        // a moment pass without a request queued behind the one being filled. The module's
        // clock stands still while the host holds its engine off, so a stall of this machine
        // is not taken for the program's lateness.
        e2e::Result r = box.run(EscapeRun(
            "engine_stall_us = 1000\n" +
                Config(Module(c.model, c.revision, "serial = \"SN-42\"\nadc_fifo_samples = 4096\n")),
            2000));
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out.find(kBanner), 0u) << r.out;
        std::string info = std::string(c.moduleLine) + "   Серийный номер 'SN-42'\n";
        EXPECT_NE(r.out.find(info), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("   Ревизия '") + c.revision + "'\n"), std::string::npos);
        EXPECT_NE(r.out.find("\n Сбор данных запущен.\n Тактовые импульсы АЦП транслируются на внешний разъём "
                             "преобразователя M24-" + std::string(c.model + 1) + "." + kPrompt),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(" .\r ..\r ...\r"), std::string::npos) << r.out;
        EXPECT_TRUE(EndsWith(r.out, kDone)) << r.out;

        // Clock output on, four channels at 400 kHz, and the ADC never overran: a second
        // request was always queued behind the one being filled.
        EXPECT_EQ(r.report["adc_clock_output"], "1");
        EXPECT_EQ(r.report["adc_overruns"], "0");
        EXPECT_GT(std::stoull(r.report["adc_samples"]), 400000ull);
        EXPECT_EQ(r.report["adc_running"], "0");
        // Every request had been cancelled and had ended before the module was released.
        EXPECT_EQ(r.report["pending_requests"], "0");
        EXPECT_EQ(e2e::CountLines(r.trace, std::string("ReadData(") + c.samples + ") = 1"), e2e::CountLines(r.trace, "ReadData("));
        EXPECT_GE(e2e::CountLines(r.trace, "ReadData("), 3u);
        EXPECT_EQ(e2e::CountLines(r.trace, "START_ADC() = 1"), 1u);
        EXPECT_EQ(e2e::CountLines(r.trace, "STOP_ADC() = 1"), 2u);  // before queueing and at the end
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
    }
}

TEST(ClockE2E, FirmwareLine) {
    struct Case {
        std::string module;
        std::string line;
    } cases[] = {
        {Module("M610", 'A', "firmware_text = \"v3.10\"\n"), "   Версия микропрограммы '3.10'\n"},
        {Module("M610", 'C', "firmware_text = \"\"\n"), "   Версия микропрограммы ''\n"},
        {Module("M610", 'C', "firmware_text = \"X\"\n"), "   Версия микропрограммы ''\n"},
        {Module("M840", 'H', "firmware_text = \"2.07\"\n"), "   Версия микропрограммы '2.07'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        e2e::Sandbox box;
        e2e::Result r = box.run(EscapeRun(Config(c.module), 100));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
}

TEST(ClockE2E, ExtendedKeyEndingIn27DoesNotStop) {
    e2e::Sandbox box;
    e2e::Run run = EscapeRun(Config(Module("M610", 'B')));
    // The two-code key goes in at once; Escape only once the last indicator frame of the
    // first row has been drawn, which takes 1.5 s of running.
    run.keys = {{kPrompt, 0, std::string("\0\x1b", 2)}, {" ...............\r", 0, "\x1b"}};
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(" ...............\r"), std::string::npos) << r.out;
    EXPECT_TRUE(EndsWith(r.out, kDone)) << r.out;
}

// 0xE0 is a key of its own (a letter in the Cyrillic console code page), not the start of a
// two-code key: the indicator runs on past it, and an Escape after it ends the program as
// Escape alone does, whether it follows at once or later.
TEST(ClockE2E, KeyE0IsAKeyOfItsOwn) {
    struct Case {
        const char* name;
        std::vector<e2e::Key> keys;
    } cases[] = {
        // The indicator must go on to the last frame of its first row before Escape comes.
        {"Escape later", {{kPrompt, 0, "\xe0"}, {" ...............\r", 0, "\x1b"}}},
        {"Escape at once", {{kPrompt, 0, "\xe0\x1b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox box;
        e2e::Run run = EscapeRun(Config(Module("M610", 'B')));
        run.keys = c.keys;
        run.timeoutMs = 20000;
        e2e::Result r = box.run(run);
        EXPECT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(EndsWith(r.out, kDone)) << r.out;
        EXPECT_EQ(r.report["adc_running"], "0");
    }
}

TEST(ClockE2E, DiscoveryTakesTheFirstSlotWithAnM24) {
    struct Case {
        std::string modules;
        unsigned slot;
    } cases[] = {
        {Module("M840", 'F', "", 126), 126},
        {Module("M610", 'B', "", 5) + Module("M840", 'F', "", 9), 5},
        // A slot whose module has another name is passed over.
        {Module("M610", 'B', "name = \"M611\"\n", 0) + Module("M840", 'F', "", 1), 1},
        // A slot whose name cannot be read is passed over without closing it.
        {Module("M610", 'B', "[[module.fault]]\nop = \"Qusbbase::GetModuleName\"\nalways = true\n", 1) +
             Module("M840", 'F', "", 2),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        e2e::Sandbox box;
        e2e::Result r = box.run(EscapeRun(Config(c.modules), 100));
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(e2e::CountLines(r.trace, "Qusbbase::OpenModule("), c.slot + 1);
        EXPECT_EQ(e2e::CountLines(r.trace, "Qusbbase::OpenModule(slot=" + std::to_string(c.slot) + ") = 1"), 1u);
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule(slot=" + std::to_string(c.slot) + ") = 1"), 1u);
        EXPECT_EQ(e2e::CountLines(r.trace, "Qusbbase::CloseModule() = 1"),
                  e2e::CountLines(r.trace, "Qusbbase::GetModuleName(name=\"M"));
    }
}

// ---- Failures before acquisition ----------------------------------------------------------

TEST(ClockE2E, StartUpFailuresEndWithStatusOne) {
    const std::vector<std::string> m610 = {"M610"}, both = {"M610", "M840"};
    const auto fault = [](const std::string& op, const std::string& when, const std::string& text) {
        return e2e::ModuleFault(op, when + "\ntext = \"" + text + "\"\n");
    };
    // Each row runs on each model it names, in slot 0, of the model's first accepted
    // revision (B for the M610, F for the M840) unless the row names one.
    struct Case {
        std::vector<std::string> models;  // none: no module at all
        std::string moduleExtra;          // the module's faults
        std::string tail;                 // the end of standard output
        bool released;                    // an adapter existed and was released
        size_t slotsTried;                // the discovery's opens (127: every slot, once each)
        std::string version = "3.4";      // the library's
        std::string libraryFaults = "";   // before the modules
        char revision = 0;
    } cases[] = {
        {m610, "", " Ошибка версии Qusbapi.dll!!!\n   Текущая: 3.2. Требуется: 3.4", false, 0, "3.2"},
        {m610, "", " Ошибка версии Qusbapi.dll!!!\n   Текущая: 3.3. Требуется: 3.4", false, 0, "3.3"},
        {{}, "", " Не могу обнаружить модуль типа M24 в первых 127 виртуальных слотах!\n", false, 127},
        {{"M840"}, "", " Модуль M24-840 должен быть ревизии 'F' или выше --> Bad\n", true, 1, "3.4", "", 'E'},
        {m610, "", " Не могу получить базовый интерфейс IQUSBBASE", false, 0, "3.4",
         e2e::LibraryFault("Qusbbase::CreateQInstance")},
        {m610, fault("OpenModule", "always = true", "busy"), " Не могу открыть виртуальный слот 0!   busy\n", true, 1},
        {{"M840"}, fault("SET_ADC_PARS", "from = 2", "rate refused"), " SET_ADC_PARS() --> Bad\n   rate refused\n", true, 1},
        {m610, fault("GetUsbSpeed", "always = true", "no speed"), " GetUsbSpeed() --> Bad\n   no speed\n", true, 1},
        // Identification after discovery, on either model: the opened module is released.
        // The adapter's OpenModule reads the description and the ADC parameters once itself.
        {both, fault("GetModuleHandle", "always = true", "no handle"), " GetModuleHandle() --> Bad\n   no handle\n", true, 1},
        {both, fault("GetModuleName", "always = true", "no name"), " GetModuleName() --> Bad\n   no name\n", true, 1},
        {both, fault("GET_MODULE_DESCRIPTION", "at = 2", "no record"), " GET_MODULE_DESCRIPTION() --> Bad\n   no record\n",
         true, 1},
        {both, fault("GET_ADC_PARS", "at = 2", "no parameters"), " GET_ADC_PARS() --> Bad\n   no parameters\n", true, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> configs;
        for (const std::string& model : c.models) {
            const char revision = c.revision != 0 ? c.revision : model == "M610" ? 'B' : 'F';
            configs.push_back(Config(c.libraryFaults + Module(model, revision, c.moduleExtra), c.version));
        }
        if (c.models.empty()) configs.push_back(Config(c.libraryFaults + "module = []\n", c.version));
        for (const std::string& config : configs) {
            SCOPED_TRACE(config);
            e2e::Sandbox box;
            e2e::Result r = box.run(PlainRun(config));
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(EndsWith(r.out, c.tail)) << r.out;
            EXPECT_EQ(r.out.find(kBanner), 0u);
            EXPECT_EQ(e2e::CountLines(r.trace, "START_ADC("), 0u);
            EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace, c.released));
            EXPECT_EQ(e2e::CountLines(r.trace, "Qusbbase::OpenModule("), c.slotsTried);
            EXPECT_EQ(e2e::CountLines(r.trace, "Qusbbase::OpenModule(slot=126)"), c.slotsTried == 127 ? 1u : 0u);
        }
    }
}

// ---- Acquisition-thread failures --------------------------------------------------------

TEST(ClockE2E, ThreadErrorsArePrintedLastAndEndWithStatusOne) {
    struct Case {
        std::string extra;
        std::string libraryLine;  // "" = none
        std::string threadLine;
        size_t startAdc;
        size_t stopAdc;
    } cases[] = {
        {"[[module.fault]]\nop = \"STOP_ADC\"\nat = 1\ntext = \"stop refused\"\n", "stop refused",
         " ADC Thread: STOP_ADC() --> Bad\n", 0, 1},
        {"[[module.fault]]\nop = \"ReadData\"\nat = 1\ntext = \"no request\"\n", "no request",
         " ADC Thread: ReadData() --> Bad\n", 0, 1},
        {"[[module.fault]]\nop = \"ReadData\"\nat = 3\ntext = \"no request\"\n", "no request",
         " ADC Thread: ReadData() --> Bad\n", 1, 2},
        {"[[module.fault]]\nop = \"START_ADC\"\nalways = true\ntext = \"no start\"\n", "no start",
         " ADC Thread: START_ADC() --> Bad\n", 1, 2},
        // START_ADC fails, and so does the final STOP_ADC: the last code set wins. The stop is
        // tried once more (and succeeds), so the converter does not run on.
        {"[[module.fault]]\nop = \"START_ADC\"\nalways = true\n[[module.fault]]\nop = \"STOP_ADC\"\nat = 2\ntext = \"stuck\"\n",
         "stuck", " ADC Thread: STOP_ADC() --> Bad\n", 1, 3},
        // A completion error; the library itself has nothing to report.
        {"[module.stream]\nread_error_from = 2\n", "", " ADC Thread: WaitingForRequestCompleted Error!\n", 1, 2},
        // START_ADC fails, and so does cancelling what is queued: the last code set wins.
        {"[[module.fault]]\nop = \"START_ADC\"\nalways = true\ntext = \"no start\"\n[module.stream]\ncancel_error_from = 1\n",
         "no start", " ADC Thread: Can't cancel ending input and output (I/O) operations!\n", 1, 2},
    };
    for (const std::string model : {"M610", "M840"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(model + ": " + c.extra);
            e2e::Sandbox box;
            e2e::Result r = box.run(PlainRun(Config(Module(model, 'F', c.extra))));
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 1);
            // The blank lines after the indicator, the library's error, the thread's.
            std::string library = c.libraryLine.empty() ? "" : "   " + c.libraryLine + "\n";
            EXPECT_TRUE(EndsWith(r.out, "\n\n" + library + c.threadLine)) << r.out;
            EXPECT_EQ(r.out.find("Работа утилиты"), std::string::npos);
            EXPECT_EQ(e2e::CountLines(r.trace, "START_ADC("), c.startAdc);
            EXPECT_EQ(e2e::CountLines(r.trace, "STOP_ADC("), c.stopAdc);
            EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
        }
    }
}

TEST(ClockE2E, ReleaseFailureIsReportedAndTheRunStillEnds) {
    e2e::Sandbox box;
    e2e::Result r = box.run(EscapeRun(
        Config(Module("M610", 'B', "[[module.fault]]\nop = \"ReleaseInstance\"\nalways = true\n")), 100));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(EndsWith(r.out, "\n\n ReleaseInstance() --> Bad\n Работа утилиты была успешно завершена!!!\n")) << r.out;
}

}  // namespace
