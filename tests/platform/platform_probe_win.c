/* platform_probe on Windows: the platform tests read only its version information there
   (the child program's other commands serve the POSIX tests). */
int main(void) { return 0; }
