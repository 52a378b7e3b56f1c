// Texts in the timeline are JSON strings of valid UTF-8 whatever they came from: characters of
// two, three and four bytes are kept as they are, and every byte that does not begin a
// well-formed sequence (a stray continuation byte, a cut-off sequence, an overlong form, a
// surrogate, a code point past U+10FFFF) becomes U+FFFD, so the file still opens in a viewer.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "timeline_json.h"

namespace simtest {
namespace {

class TimelineTextTest : public SimTest {
protected:
    void TearDown() override {
        unsetenv("M24SIM_TIMELINE");
        SimTest::TearDown();
    }
};

TEST_F(TimelineTextTest, TextsAreValidUtf8WithEveryBadByteReplaced) {
    // The program's name is the one text the timeline takes as bytes from outside; the
    // configuration's texts are UTF-8 already.
    char* const realName = program_invocation_short_name;
    char badName[] = "prog\xff\xc3(\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\x80!";
    program_invocation_short_name = badName;
    Config("[[module]]\n[[module.fault]]\nop = \"START_ADC\"\nat = 1\ntext = \"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"\n");
    setenv("M24SIM_TIMELINE", Path("text.json").c_str(), 1);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->START_ADC());
    Release();
    setenv("M24SIM_TIMELINE", Path("other.json").c_str(), 1);  // ends the recording
    GetDllVersion();
    unsetenv("M24SIM_TIMELINE");
    program_invocation_short_name = realName;

    const std::string replacement = "\xef\xbf\xbd";
    std::string expectedName = "prog" + replacement + replacement + "(";
    for (int i = 0; i < 3 + 3 + 4 + 1; i++) expectedName += replacement;
    expectedName += "!";
    std::vector<Json> events = Events(e2e::ReadFile(Path("text.json")));
    std::vector<std::string> names, texts;
    for (const Json& e : events) {
        if (e.Str("name") == "process_name" && e.Find("args") != nullptr && e.Args().Find("name") != nullptr &&
            e.Args().Str("name").rfind("prog", 0) == 0)
            names.push_back(e.Args().Str("name"));
        if (e.Str("name") == "injected fault") texts.push_back(e.Args().Str("text"));
    }
    EXPECT_EQ(names, std::vector<std::string>{expectedName});
    EXPECT_EQ(texts, std::vector<std::string>{"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"});
}

}  // namespace
}  // namespace simtest
