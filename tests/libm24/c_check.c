/* The header as a C program sees it, linked with the static library: the calls resolve
 * with C linkage and answer without a module. */
#include <stdio.h>
#include <string.h>

#include "m24/m24.h"

int main(void) {
    int major = 0, minor = -1, patch = -1;
    m24_module* module = NULL;
    size_t count = 0;
    if (m24_version(&major, &minor, &patch) != M24_OK || major != M24_VERSION_MAJOR) return 1;
    if (strcmp(m24_status_text(M24_ERR_TIMEOUT), "the time-out passed") != 0) return 1;
    if (m24_open(NULL, M24_ANY_SLOT) != M24_ERR_ARGUMENT) return 1;
    if (m24_close(module) != M24_ERR_ARGUMENT) return 1;
    if (m24_list(NULL, 1, &count) != M24_ERR_ARGUMENT) return 1;
    printf("libm24 %d.%d.%d from C\n", major, minor, patch);
    return 0;
}
