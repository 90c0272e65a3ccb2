// Transactions over one leased connection.
#pragma once
#include "pg/pool.h"
#include "pg/params.h"
#include "pg/result.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pg {

// A transaction on one connection of the current loop.
//
//   pg::Tx tx(pool);
//   if (!co_await tx.begin(st)) ...;          // tx.error() tells why
//   pg::Result r = co_await tx.exec(sql, params, st);
//   if (!r.ok()) { co_await tx.rollback(); ... }
//   if (!co_await tx.commit(st)) ...;
//
// Roll back explicitly on every way out: a Tx destroyed while still open
// closes its connection (the server then rolls back) instead of pooling it.
// rollback() after commit() does nothing.
//
// A failed commit() need not mean that nothing was written: outcome() tells
// a certain rollback from a COMMIT that may have gone through.
class Tx {
 public:
  enum class Outcome {
    none,        // not begun, or still open
    committed,   // COMMIT was answered with COMMIT
    rolledBack,  // certainly not committed: rolled back, or COMMIT never sent
                 // or answered with ROLLBACK (the transaction had failed)
    unknown,     // COMMIT was sent and no such answer came (the connection
                 // broke, the wait was stopped, an error came back): the
                 // transaction may have committed
  };

  explicit Tx(Pool& pool) : pool_(&pool) {}
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx();

  // Leases a connection and sends BEGIN. False on failure (see error()).
  Task<bool> begin(std::stop_token st = {});
  Task<Result> exec(std::string_view sql, std::stop_token st = {});
  Task<Result> exec(std::string_view sql, Params params, std::stop_token st = {});
  // False when COMMIT failed or the transaction had already failed (it is
  // then rolled back). Either way the transaction is over.
  Task<bool> commit(std::stop_token st = {});
  // Ends an open transaction; does nothing otherwise.
  Task<void> rollback(std::stop_token st = {});

  bool open() const { return open_; }
  const std::string& error() const { return error_; }  // of begin or commit
  Outcome outcome() const { return outcome_; }

 private:
  void close();  // gives the connection back (or drops it if still open)

  Pool* pool_;
  ConnPtr conn_;
  bool open_ = false;
  Outcome outcome_ = Outcome::none;
  std::string error_;
};

}  // namespace pg
