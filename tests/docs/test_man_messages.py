"""The rules of man_messages.py on small sources and pages of its own."""

import hashlib
import os
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import man_messages as mm  # noqa: E402

SCDOC = os.environ.get("M24_SCDOC", "scdoc")

# A program with one source of its own and one shared source.
OWN = r'''
#include "frame.h"
// printf("a comment is no message");
static const char Banner[] = "\xC3\xEE\xF2\xEE\xE2\xEE %d\n";   /* Windows-1251 */
static const char* const Reasons[] = {"No error", "Disk full", "Bad name"};
static const char* ReasonText(unsigned code) { return code < 3 ? Reasons[code] : "Unknown"; }

int main(int argc, char** argv) {
    printf(Banner, 1);
    puts("First line\n"
         "  second line");
    char text[64];
    snprintf(text, sizeof text, "Lost: %lu", 5ul);
    puts(text);
    fprintf(stderr, "Cannot load: %s\n", ReasonText(argc));
    printf(argc > 1 ? "Started" : "Stopped");
    printf("[%04X] %02X\n", 1, 2);
    Connect();
    return 0;
}
'''
SHARED = r'''
void Report(const char* msg) { printf("%s\n", msg); }
void Connect() {
    if (!Open()) AbortProgram("Not found.\n");
}
void Unused() { AbortProgram("Never called.\n"); }
'''
PAGE = r'''m24-demo(1)

# NAME

demo - a program

# MESSAGES

*Готово* _n_, *First line* / *second line*, *Lost:* _n_

*Cannot load:* _reason_, one of *Disk full*, *Bad name*, *Unknown*

*Started*, *Stopped*

Connection failures print the messages listed in *m24-frame*(1).
'''
FRAME_PAGE = r'''m24-frame(1)

# NAME

frame - the connection

# MESSAGES

*Not found.* and *First line*
'''


class Rules(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "docs", "man"))
        self.write("demo.cpp", OWN)
        self.write("frame.cpp", SHARED)
        self.write("docs/man/m24-frame.1.scd", FRAME_PAGE)
        self.saved = (mm.PROGRAMS, mm.ENCODING, mm.NOT_PRINTED, mm.KNOWN_GAPS)
        mm.PROGRAMS = {"demo": (["demo.cpp"], ["frame.cpp"])}
        mm.ENCODING = {"demo": "cp1251"}
        mm.NOT_PRINTED = {"demo": {"No error": "never an error"}}
        mm.KNOWN_GAPS = {}

    def tearDown(self):
        mm.PROGRAMS, mm.ENCODING, mm.NOT_PRINTED, mm.KNOWN_GAPS = self.saved

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
            f.write(text)

    def failures(self, page):
        self.write("docs/man/m24-demo.1.scd", page)
        return mm.check(self.root, SCDOC)[1]

    def test_messages_of_the_sources(self):
        messages = mm.program_messages(self.root, "demo")
        self.assertEqual(messages, {
            "Готово %d": "own",                      # a constant, decoded from Windows-1251
            "First line": "own", "second line": "own",  # joined literals, one line each
            "Lost: %lu": "own",                       # an snprintf buffer
            "Cannot load: %s": "own", "No error": "own", "Disk full": "own",
            "Bad name": "own", "Unknown": "own",      # what a function returns
            "Started": "own", "Stopped": "own",       # both sides of a choice
            "Not found.": "shared",                   # only the shared functions called
        })

    def test_complete_page_passes(self):
        self.assertEqual(self.failures(PAGE), [])

    def test_missing_message_is_named(self):
        cases = [
            ("*Stopped*", "", 'lacks "Stopped"'),
            ("*Lost:* _n_", "*Lost:*", 'lacks "Lost: %lu"'),            # the value is shown
            ("*Disk full*", "*Disk full.*", None),                        # more text is fine
            ("*Disk full*", "*Disk*", 'lacks "Disk full"'),
            ("*Cannot load:* _reason_", "*Cannot load*", 'lacks "Cannot load: %s"'),
        ]
        for old, new, expected in cases:
            with self.subTest(old=old, new=new):
                failures = self.failures(PAGE.replace(old, new))
                if expected is None:
                    self.assertEqual(failures, [])
                else:
                    self.assertEqual(len(failures), 1, failures)
                    self.assertIn(expected, failures[0])

    def test_cited_page_covers_shared_messages_only(self):
        # "First line" is in the cited page too, but it is the program's own message.
        page = PAGE.replace("*First line* / ", "")
        self.assertEqual(len(self.failures(page)), 1)
        self.assertEqual(self.failures(page.replace("*m24-frame*(1)", "the frame")),
                         ['demo: m24-demo.1 lacks "First line"', 'demo: m24-demo.1 lacks "Not found."'])

    def test_lists_of_exceptions(self):
        mm.NOT_PRINTED = {"demo": {"No error": "never an error", "Gone": "removed"}}
        self.assertEqual(self.failures(PAGE),
                         ["demo: 'Gone' is listed as not printed but is no text of its sources"])
        mm.NOT_PRINTED = {}
        self.assertEqual(self.failures(PAGE), ['demo: m24-demo.1 lacks "No error"'])
        # A known gap holds for that page text only.
        digest = hashlib.sha256(PAGE.encode("utf-8")).hexdigest()
        mm.KNOWN_GAPS = {"demo": (digest, {"No error"})}
        self.assertEqual(self.failures(PAGE), [])
        self.assertEqual(self.failures(PAGE + "\nMore text.\n"), ['demo: m24-demo.1 lacks "No error"'])

    def test_conversions(self):
        cases = [
            ("found %lu.%lu, need %u.%u)", "found \x02x.y\x03, need 3.3)", True),
            ("Playing... (%1.0f%%)", "Playing... (\x02p\x03%)", True),
            ("Cycles = %10lu, rate", "Cycles = 123456, rate", True),
            ("Invalid option %s", "Invalid option", False),
            ("Cannot stop ADC.", "Cannot stop ADC", False),
            ("S/N %.*s in slot %d", "S/N \x02serial\x03 in slot 3", True),
            ("S/N %.*s in slot", "S/N serial in slot", False),           # a word is no value
            ("Loading %s... Ok", "Loading tone.wav... Ok", True),
            ("rate: %.0f kHz", "rate: ... kHz", True),
        ]
        for message, text, found in cases:
            with self.subTest(message=message):
                self.assertEqual(bool(mm.message_pattern(message).search(text)), found)


if __name__ == "__main__":
    unittest.main()
