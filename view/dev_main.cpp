// gapbird-dev: the game linked as one ordinary program, for debugging. What
// users run is the packed gapbird, which reaches the same entry through the
// Starter and velmok.
#include "view/program.hpp"

int main(int argc, char** argv) { return gapbird_main(argc, argv); }
