// The kernel's lock list as the share-mode emulation reads it, from pages of text alone: a list
// that changed between two pages must give each lock once, and each line its fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lock_list.h"

namespace {

using m24win::detail::LockLine;
using m24win::detail::LockPage;
using m24win::detail::LocksOnce;
using m24win::detail::ParseLockLine;

// The claim covers one byte, since first and last are equal, at 7 below INT64_MAX: a parser that
// went through a narrower type or a double would lose the value.
const std::string kClaim = " OFDLCK ADVISORY  READ  -1 fe:00:77 9223372036854775800 9223372036854775800";
const std::string kOther = " POSIX  ADVISORY  WRITE 412 fe:00:91 0 EOF";
const std::string kThird = " OFDLCK ADVISORY  READ  -1 fe:00:55 0 0";

// The texts above start with a space and carry no number, so Numbered(2, kClaim) gives "2: OFDLCK
// ...". The same lock can thus stand under different numbers on different pages.
std::string Numbered(int n, const std::string& rest) { return std::to_string(n) + ":" + rest; }

TEST(LockList, EachLockOnceThoughTheListShiftedBetweenPages) {
    struct Case {
        const char* name;
        std::vector<LockPage> pages;
        std::vector<std::string> once;  // the lines without their numbers
    };
    // A repeat counts only where the end of one page equals the start of the next, numbers aside.
    // With two locks taken meanwhile, kOther and kClaim come as 2, 3 and again as 4, 5 and are
    // dropped once, while kThird, at 1 and 6, is outside that run and stays twice.
    const Case cases[] = {
        {"one page", {{Numbered(1, kOther), Numbered(2, kClaim)}}, {kOther, kClaim}},
        {"two pages, nothing changed between them",
         {{Numbered(1, kOther), Numbered(2, kClaim)}, {Numbered(3, kThird)}},
         {kOther, kClaim, kThird}},
        {"a lock taken meanwhile: the last line comes again",
         {{Numbered(1, kOther), Numbered(2, kClaim)}, {Numbered(3, kClaim), Numbered(4, kThird)}},
         {kOther, kClaim, kThird}},
        {"two taken meanwhile: the last two lines come again",
         {{Numbered(1, kThird), Numbered(2, kOther), Numbered(3, kClaim)},
          {Numbered(4, kOther), Numbered(5, kClaim), Numbered(6, kThird)}},
         {kThird, kOther, kClaim, kThird}},
        {"a line like one earlier on the page before, not its end, is another lock",
         {{Numbered(1, kClaim), Numbered(2, kOther)}, {Numbered(3, kClaim)}},
         {kClaim, kOther, kClaim}},
        {"an empty page", {{Numbered(1, kClaim)}, {}, {Numbered(2, kOther)}}, {kClaim, kOther}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        // The first colon ends the number; the later ones belong to the file field, such as
        // fe:00:77, and stay.
        for (const std::string& line : LocksOnce(c.pages)) got.push_back(line.substr(line.find(':') + 1));
        EXPECT_EQ(got, c.once);
    }
}

TEST(LockList, LinesGiveTheirFields) {
    LockLine lock;
    ASSERT_TRUE(ParseLockLine(Numbered(7, kClaim), &lock));
    EXPECT_TRUE(lock.descriptionLock);
    EXPECT_TRUE(lock.shared);
    EXPECT_EQ(lock.file, "fe:00:77");
    EXPECT_EQ(lock.first, 9223372036854775800LL);
    EXPECT_EQ(lock.last, 9223372036854775800LL);

    // The same object is filled again, so both flags must go from true back to false.
    ASSERT_TRUE(ParseLockLine(Numbered(8, kOther), &lock));
    EXPECT_FALSE(lock.descriptionLock);
    EXPECT_FALSE(lock.shared);
    EXPECT_EQ(lock.file, "fe:00:91");
    EXPECT_EQ(lock.first, 0);
    EXPECT_EQ(lock.last, INT64_MAX);  // EOF

    // A waiter holds nothing yet; a line of another form is no lock.
    EXPECT_FALSE(ParseLockLine("9: -> OFDLCK ADVISORY  READ  -1 fe:00:77 0 EOF", &lock));
    EXPECT_FALSE(ParseLockLine("", &lock));
}

}  // namespace
