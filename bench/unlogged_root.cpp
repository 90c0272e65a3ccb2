// The service without its request log, for the benchmarks' rows that measure
// the log's cost; linked in place of src/root_handler.cpp, never shipped.
#include "root_handler.h"

http::Handler rootHandler(http::Handler inner) { return inner; }
