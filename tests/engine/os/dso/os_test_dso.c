/* A small shared object that the loading tests open from a file and from memory. */
__attribute__((visibility("default"))) int os_test_dso_answer(void) { return 42; }
