// Text: CharToOemA.
//
// Win32 semantics: CharToOemA converts ANSI text (here always Windows-1251, the programs'
// code page) to the console's ("OEM") character set; characters that the target set lacks
// become '?' (a few have a plain best fit: dashes, quotes, the Ukrainian/Belarusian I).
// Here the console's set is the locale's codeset from the environment (LC_ALL, LC_CTYPE,
// LANG), read once without changing the program's locale: CP866 when it names 866 (e.g.
// ru_RU.CP866 / IBM866), Windows-1251 itself when it names 1251, otherwise UTF-8 (the
// usual Linux console). ASCII passes through unchanged.
#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

namespace m24win::detail {

// Target character sets for ConvertCp1251 (also the test entry point).
enum ConsoleSet { kUtf8 = 0, kCp866 = 1, kCp1251 = 2 };

namespace {

// Windows-1251 0x80..0xFF -> Unicode (0 = undefined, 0x98).
const uint16_t kCp1251ToUnicode[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

// Unicode -> CP866 for what CP866 has (letters, Ё/ё, Є/є, Ї/ї, Ў/ў, a few signs, boxes),
// plus plain best fits.
struct To866 {
    uint16_t u;
    unsigned char c;
};
const To866 kTo866[] = {
    {0x0401, 0xF0}, {0x0451, 0xF1}, {0x0404, 0xF2}, {0x0454, 0xF3}, {0x0407, 0xF4}, {0x0457, 0xF5},
    {0x040E, 0xF6}, {0x045E, 0xF7}, {0x00B0, 0xF8}, {0x2219, 0xF9}, {0x00B7, 0xFA}, {0x221A, 0xFB},
    {0x2116, 0xFC}, {0x00A4, 0xFD}, {0x25A0, 0xFE}, {0x00A0, 0xFF},
    {0x2591, 0xB0}, {0x2592, 0xB1}, {0x2593, 0xB2}, {0x2502, 0xB3}, {0x2524, 0xB4}, {0x2561, 0xB5},
    {0x2562, 0xB6}, {0x2556, 0xB7}, {0x2555, 0xB8}, {0x2563, 0xB9}, {0x2551, 0xBA}, {0x2557, 0xBB},
    {0x255D, 0xBC}, {0x255C, 0xBD}, {0x255B, 0xBE}, {0x2510, 0xBF}, {0x2514, 0xC0}, {0x2534, 0xC1},
    {0x252C, 0xC2}, {0x251C, 0xC3}, {0x2500, 0xC4}, {0x253C, 0xC5}, {0x255E, 0xC6}, {0x255F, 0xC7},
    {0x255A, 0xC8}, {0x2554, 0xC9}, {0x2569, 0xCA}, {0x2566, 0xCB}, {0x2560, 0xCC}, {0x2550, 0xCD},
    {0x256C, 0xCE}, {0x2567, 0xCF}, {0x2568, 0xD0}, {0x2564, 0xD1}, {0x2565, 0xD2}, {0x2559, 0xD3},
    {0x2558, 0xD4}, {0x2552, 0xD5}, {0x2553, 0xD6}, {0x256B, 0xD7}, {0x256A, 0xD8}, {0x2518, 0xD9},
    {0x250C, 0xDA}, {0x2588, 0xDB}, {0x2584, 0xDC}, {0x258C, 0xDD}, {0x2590, 0xDE}, {0x2580, 0xDF},
    // best fits
    {0x2022, 0xF9}, {0x0406, 'I'}, {0x0456, 'i'}, {0x0408, 'J'}, {0x0458, 'j'}, {0x0405, 'S'},
    {0x0455, 's'}, {0x2013, '-'}, {0x2014, '-'}, {0x201A, ','}, {0x201E, '"'}, {0x201C, '"'},
    {0x201D, '"'}, {0x2018, '\''}, {0x2019, '\''}, {0x2039, '<'}, {0x203A, '>'}, {0x00AB, '<'},
    {0x00BB, '>'}, {0x00AD, '-'}, {0x00A9, 'c'}, {0x00AE, 'R'}, {0x00B1, '?'},
};

unsigned char UnicodeTo866(uint16_t u) {
    if (u >= 0x0410 && u <= 0x043F) return static_cast<unsigned char>(0x80 + (u - 0x0410));
    if (u >= 0x0440 && u <= 0x044F) return static_cast<unsigned char>(0xE0 + (u - 0x0440));
    for (const To866& t : kTo866)
        if (t.u == u) return t.c;
    return '?';
}

void AppendUtf8(std::string& out, uint16_t u) {
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

bool Contains(const char* s, const char* what) {
    std::string a(s);
    for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return a.find(what) != std::string::npos;
}

ConsoleSet SetFromName(const char* name) {
    if (name == nullptr || *name == '\0') return kUtf8;
    if (Contains(name, "866")) return kCp866;
    if (Contains(name, "1251")) return kCp1251;
    return kUtf8;
}

ConsoleSet DetectConsoleSet() {
    // The environment's locale, without touching the program's own (setlocale).
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
        ConsoleSet set = SetFromName(nl_langinfo_l(CODESET, loc));
        freelocale(loc);
        return set;
    }
    // Not installed here: go by the name the environment gives.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (v != nullptr && *v != '\0') return SetFromName(v);
    }
    return kUtf8;
}

}  // namespace

// Converts NUL-terminated Windows-1251 text; the test entry point.
extern "C" M24WIN_INTERNAL void m24win_ConvertCp1251(const char* src, char* dst, int set) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p; ++p) {
        if (*p < 0x80) {
            out += static_cast<char>(*p);
            continue;
        }
        uint16_t u = kCp1251ToUnicode[*p - 0x80];
        switch (set) {
            case kCp1251: out += static_cast<char>(*p); break;
            case kCp866: out += static_cast<char>(u == 0 ? '?' : UnicodeTo866(u)); break;
            default:
                if (u == 0) out += '?';
                else AppendUtf8(out, u);
        }
    }
    std::memcpy(dst, out.c_str(), out.size() + 1);
}

extern "C" M24WIN_INTERNAL int m24win_ConsoleSet(void) {
    static const ConsoleSet set = DetectConsoleSet();
    return set;
}

}  // namespace m24win::detail

extern "C" {

BOOL CharToOemA(LPCSTR src, LPSTR dst) {
    if (src == nullptr || dst == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    m24win::detail::m24win_ConvertCp1251(src, dst, m24win::detail::m24win_ConsoleSet());
    return TRUE;
}

}  // extern "C"
