// Stands for a source file of the library under test; the header it includes comes from the
// command line (tests/layers/CMakeLists.txt).
#include QAP_PROBE_HEADER
