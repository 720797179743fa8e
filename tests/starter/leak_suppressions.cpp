// Only in sanitized builds. What the Starter's steps allocate is kept until
// execv replaces the process or it ends, by design; the tests call those
// steps directly, so their results would be reported as leaks. Leaks from
// anywhere else are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:starter_alloc\n"; }
