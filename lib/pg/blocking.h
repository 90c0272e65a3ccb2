// A blocking connection for start-up work (see Pool's start-up helpers).
#pragma once
#include "pg/params.h"
#include "pg/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pg_conn;  // PGconn

namespace pg {

class Pool;

// One blocking connection, closed with the object.
class BlockingSession {
 public:
  BlockingSession(BlockingSession&& o) noexcept : pq_(std::exchange(o.pq_, nullptr)) {}
  BlockingSession& operator=(BlockingSession&&) = delete;
  ~BlockingSession();
  // One statement with text parameters, as Pool::queryBlocking.
  Result query(std::string_view sql, Params params = {});

 private:
  friend class Pool;
  explicit BlockingSession(pg_conn* pq) : pq_(pq) {}
  pg_conn* pq_;
};

}  // namespace pg
