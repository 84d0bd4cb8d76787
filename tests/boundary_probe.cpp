// Compiled, never linked, by the private_headers_* tests with the include
// path that a tool's, a converter's or a test's code is built with: naming
// one of the library's private headers in PROBE_HEADER it must not find
// it, and without one it must compile, so that the failure is the header's.
#ifdef PROBE_HEADER
#include PROBE_HEADER
#else
#include "bitimage/load.h"
#include "bitimage/output.h"
#include "bitimage/process.h"
#endif
