/* Started under Wine by scripts/win32.sh to find out whether this machine runs Windows
   programs of one architecture: it prints the architecture it was built for. */
#include <stdio.h>

int main(void) {
#if defined(_WIN64)
    puts("wine probe x86_64");
#else
    puts("wine probe i686");
#endif
    return 0;
}
