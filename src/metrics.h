// The service's counters and the text that GET /metrics of the admin
// listener answers with.
#pragma once
#include <string>
#include <vector>

#include "http/response.h"
#include "http/server.h"
#include "pg/pg.h"

namespace metrics {

// Makes the counters for the route table's patterns (Router::patterns),
// once at start-up, before anything is counted.
void setRoutes(std::vector<std::string> patterns);

// Counts each request that reaches it by the route the router matched (the
// route table's pattern, so the set of labels is bounded): its status
// class, its time, and the body bytes read and written. Wraps the router.
http::Handler middleware(http::Handler next);

// What a route moves, for the gauges of requests in progress.
enum class Transfer { upload, download };
// Counts the requests of one route while they run.
http::Handler inProgress(Transfer kind, http::Handler next);

// A skill file of n bytes was stored (its row is committed).
void addStoredBytes(int64_t n);

// The exposition text: the request counters summed over the threads, and
// the given client connections and pool counts. pool names the pool.
std::string render(const http::ServerStats& clients, const std::string& pool, const pg::PoolStats& db,
                   bool draining);

}  // namespace metrics
