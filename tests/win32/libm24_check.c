/* The C library as a Windows program meets it: m24.dll, linked through its import library,
   with the simulated Qusbapi.dll beside it, run under Wine. The Windows simulated library
   does not stream, so this covers what needs no stream: listing, opening (by slot, by serial
   number, two modules at once), the module's description, failures and their texts, DAC
   levels, TTL lines and the user flash.

   libm24_check <report file>
   The simulated library is configured by the caller (libm24_check.toml) through
   M24SIM_CONFIG, with M24SIM_REPORT naming <report file>: releasing a module writes its final
   state there, which tells what reached the module. Prints a line per failed check and
   "N passed, N failed"; exit status 0 when every check passed. */
#include <m24/m24.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Passed, Failed;

static void f_Check(int ok, const char* what, int line) {
    if (ok) {
        Passed++;
    } else {
        Failed++;
        printf("line %d: failed: %s\n", line, what);
    }
}
#define CHECK(condition) f_Check((condition) ? 1 : 0, #condition, __LINE__)
#define CHECK_STATUS(expected, call)                                                    \
    do {                                                                               \
        int status_ = (call);                                                          \
        if (status_ != (expected))                                                     \
            printf("line %d: %s gave %d (%s)\n", __LINE__, #call, status_, m24_status_text(status_)); \
        f_Check(status_ == (expected), #call, __LINE__);                               \
    } while (0)

/* The value of "key=" in the report, or -1 when the report or the key is missing. */
static long f_ReportValue(const char* report, const char* key) {
    char line[256];
    long value = -1;
    size_t length = strlen(key);
    FILE* file = fopen(report, "r");
    if (file == NULL) return -1;
    while (fgets(line, sizeof line, file) != NULL)
        if (strncmp(line, key, length) == 0 && line[length] == '=') value = strtol(line + length + 1, NULL, 10);
    fclose(file);
    return value;
}

static void f_LibraryAndListing(void) {
    int major = -1, minor = -1, patch = -1;
    m24_module_info infos[4];
    size_t count = 99;
    CHECK_STATUS(M24_OK, m24_version(&major, &minor, &patch));
    CHECK(major == M24_VERSION_MAJOR && minor == M24_VERSION_MINOR && patch == M24_VERSION_PATCH);
    CHECK(strcmp(m24_status_text(12345), "unknown status") == 0);
    CHECK(strcmp(m24_status_text(M24_ERR_NOT_FOUND), m24_status_text(M24_ERR_BUSY)) != 0);

    CHECK_STATUS(M24_OK, m24_list(NULL, 0, &count));
    CHECK(count == 2);
    memset(infos, 0, sizeof infos);
    CHECK_STATUS(M24_OK, m24_list(infos, 4, &count));
    CHECK(count == 2);
    CHECK(infos[0].slot == 2 && infos[0].model == M24_MODEL_M610);
    CHECK(strcmp(infos[0].serial, "610B0002") == 0);
    CHECK(infos[0].dac_present == 1);
    CHECK(infos[1].slot == 5 && infos[1].model == M24_MODEL_M840);
    CHECK(strcmp(infos[1].serial, "840H0005") == 0);
    CHECK_STATUS(M24_ERR_ARGUMENT, m24_list(NULL, 1, &count));
}

static void f_OpeningAndFailures(void) {
    m24_module* module = (m24_module*)&module;
    CHECK_STATUS(M24_ERR_NOT_FOUND, m24_open(&module, 7));
    CHECK(module == NULL);
    CHECK_STATUS(M24_ERR_NOT_FOUND, m24_open_serial(&module, "NOSUCH"));
    CHECK_STATUS(M24_ERR_ARGUMENT, m24_open(&module, M24_MAX_SLOT + 1));
    CHECK_STATUS(M24_ERR_ARGUMENT, m24_open(NULL, 2));
    CHECK_STATUS(M24_ERR_ARGUMENT, m24_close(NULL));
    CHECK_STATUS(M24_ERR_ARGUMENT, m24_ttl_write(NULL, 1));
}

/* The M610 in slot 2, opened as the first module; the M840 opened by its serial number at the
   same time. */
static void f_TwoModules(const char* report) {
    m24_module* m610 = NULL;
    m24_module* m840 = NULL;
    m24_module_info info;
    unsigned char flash[512], back[512];
    char text[300];
    unsigned long code = 0;
    uint16_t inputs = 0;
    int i, same = 1, erased = 1;

    CHECK_STATUS(M24_OK, m24_open(&m610, M24_ANY_SLOT));
    if (m610 == NULL) return;
    CHECK_STATUS(M24_OK, m24_open_serial(&m840, "840H0005"));
    CHECK_STATUS(M24_OK, m24_get_info(m610, &info));
    CHECK(info.slot == 2 && info.model == M24_MODEL_M610);
    CHECK(strcmp(info.name, "M24-610") == 0 && strcmp(info.serial, "610B0002") == 0);
    CHECK(info.revision == 'B' && strcmp(info.firmware, "3.10") == 0);
    CHECK(info.dac_present == 1 && info.clock_mhz == 48.0 && info.flash_bytes == 512);
    if (m840 != NULL) {
        CHECK_STATUS(M24_OK, m24_get_info(m840, &info));
        CHECK(info.slot == 5 && info.model == M24_MODEL_M840 && strcmp(info.name, "M24-840") == 0);
        /* Opened already, by this process. */
        m24_module* again = NULL;
        CHECK_STATUS(M24_ERR_BUSY, m24_open(&again, 5));
        CHECK_STATUS(M24_OK, m24_close(m840));
    }

    /* DAC levels, by codes; by volts only within -5..5 V. */
    CHECK_STATUS(M24_OK, m24_dac_set_codes(m610, 1234, -2345));
    CHECK_STATUS(M24_ERR_ARGUMENT, m24_dac_set_volts(m610, 5.5, 0.0));

    /* TTL: the inputs read the driven outputs (ttl_in in loopback mode). */
    CHECK_STATUS(M24_OK, m24_ttl_enable(m610, 1));
    CHECK_STATUS(M24_OK, m24_ttl_write(m610, 0xA5C3));
    CHECK_STATUS(M24_OK, m24_ttl_read(m610, &inputs));
    CHECK(inputs == 0xA5C3);
    CHECK_STATUS(M24_ERR_ARGUMENT, m24_ttl_read(m610, NULL));

    /* User flash: written, read back, erased. */
    for (i = 0; i < 512; i++) flash[i] = (unsigned char)(i * 7 + 3);
    CHECK_STATUS(M24_OK, m24_flash_write(m610, flash, sizeof flash));
    memset(back, 0, sizeof back);
    CHECK_STATUS(M24_OK, m24_flash_read(m610, back, sizeof back));
    for (i = 0; i < 512; i++) same &= back[i] == flash[i];
    CHECK(same);
    CHECK_STATUS(M24_OK, m24_flash_erase(m610));
    CHECK_STATUS(M24_OK, m24_flash_read(m610, back, sizeof back));
    for (i = 0; i < 512; i++) erased &= back[i] == 0xFF;
    CHECK(erased);
    CHECK_STATUS(M24_ERR_ARGUMENT, m24_flash_read(m610, back, 511));

    /* A refused operation: the device library's text and code (a fault on TTL_OUT 0x0BAD). */
    CHECK_STATUS(M24_ERR_DEVICE, m24_ttl_write(m610, 0x0BAD));
    CHECK_STATUS(M24_OK, m24_last_error(m610, text, sizeof text, &code));
    CHECK(strstr(text, "TTL output refused") != NULL);
    CHECK(code == 31);
    CHECK_STATUS(M24_OK, m24_ttl_write(m610, 0x0F0F));
    CHECK_STATUS(M24_OK, m24_last_error(m610, text, sizeof text, &code));
    CHECK(text[0] == '\0' && code == 0);

    CHECK_STATUS(M24_OK, m24_close(m610));
    CHECK(f_ReportValue(report, "slot") == 2);
    CHECK(f_ReportValue(report, "dac_output0") == 1234);
    CHECK(f_ReportValue(report, "dac_output1") == -2345);
    CHECK(f_ReportValue(report, "ttl_out") == 0x0F0F);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: libm24_check <report file>\n");
        return 2;
    }
    f_LibraryAndListing();
    f_OpeningAndFailures();
    f_TwoModules(argv[1]);
    printf("%d passed, %d failed\n", Passed, Failed);
    return Failed == 0 && Passed > 0 ? 0 : 1;
}
