// Only in sanitized builds. The Starter keeps the strings and the vector it
// builds for the launch until execv replaces it or it ends; they are never
// released, by design, so leak reports about them would be noise (and would
// change the exit status that the tests compare).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
