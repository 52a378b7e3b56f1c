// A library the run-time loading tests load with LoadLibraryA.
extern "C" __attribute__((visibility("default"))) int m24_dltest_answer(void) { return 42; }
