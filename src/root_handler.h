// The handler every request enters first.
#pragma once
#include "http/response.h"

// The request log around `inner`. The benchmarks link a variant without the
// log (bench/unlogged_root.cpp) in place of root_handler.cpp, to measure what
// the log costs with everything else the same.
http::Handler rootHandler(http::Handler inner);
