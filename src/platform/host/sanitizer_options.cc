// Built into the programs of the sanitizer build only (cmake/sanitize.cmake).
//
// The runtimes end a program with exit code 1 after a report, and 1 is one
// of brimlet's own codes: a test that expects a refusal would take a memory
// error for one. 86 is none of them. Written here rather than in
// ASAN_OPTIONS because the end-to-end tests start brimlet with a clean
// environment; a user's own *SAN_OPTIONS still win over these.

extern "C" const char* __asan_default_options() { return "exitcode=86"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }
extern "C" const char* __lsan_default_options() { return "exitcode=86"; }
