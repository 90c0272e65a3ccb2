/*
 * Moves the given handler into the logging middleware, without copying it.
 */
#include "root_handler.h"

#include "logging.h"

http::Handler rootHandler(http::Handler inner) { return loggingMiddleware(std::move(inner)); }
