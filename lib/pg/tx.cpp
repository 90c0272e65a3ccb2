/*
 * Keeps one pooled connection leased from BEGIN until the transaction ends, and records how it
 * ended. open_ turns true only after BEGIN succeeds, and the statement calls rely on it before
 * they touch conn_. Each ending clears open_ and resets conn_, which hands the connection to
 * ConnRelease; one that may still be inside a transaction is discarded first, so that no later
 * call inherits it.
 */
#include "pg/tx.h"

namespace pg {

using RA = detail::ResultAccess;

// The source is left with open_ false, so a later exec on it fails cleanly instead of using its
// emptied conn_.
Tx::Tx(Tx&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)),
      outcome_(std::exchange(other.outcome_, Outcome::none)), error_(std::move(other.error_)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // Ends this object's own transaction first; overwriting conn_ alone would release the
    // connection without the discard.
    close();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    open_ = std::exchange(other.open_, false);
    outcome_ = std::exchange(other.outcome_, Outcome::none);
    error_ = std::move(other.error_);
  }
  return *this;
}

Tx::~Tx() { close(); }

void Tx::close() {
  if (conn_ && open_) {
    conn_->discard();
    outcome_ = Outcome::rolledBack;  // never sent COMMIT; the server rolls back
  }
  open_ = false;
  conn_.reset();
}

Task<bool> Tx::begin(std::stop_token st) {
  if (open_) {
    error_ = "pq: transaction already open";
    co_return false;
  }
  Acquired a = co_await pool_->acquire(st);
  if (!a.conn) {
    error_ = std::move(a.error);
    co_return false;
  }
  conn_ = std::move(a.conn);
  Result r = co_await conn_->exec("BEGIN", st);
  if (!r.ok()) {
    error_ = r.error();
    // outcome_ still tells of the previous transaction after a failed begin, since only success
    // resets it.
    conn_.reset();
    co_return false;
  }
  open_ = true;
  outcome_ = Outcome::none;
  error_.clear();
  co_return true;
}

Task<Result> Tx::exec(std::string_view sql, std::stop_token st) {
  if (!open_) co_return RA::failure("pq: transaction is not open");
  co_return co_await conn_->exec(sql, st);
}

Task<Result> Tx::exec(std::string_view sql, Params params, std::stop_token st) {
  if (!open_) co_return RA::failure("pq: transaction is not open");
  co_return co_await conn_->exec(sql, params, st);
}

Task<bool> Tx::commit(std::stop_token st) {
  if (!open_) {
    error_ = "pq: transaction is not open";
    co_return false;
  }
  // A connection that broke or a stop that came before COMMIT goes out
  // leaves the transaction to the server, which rolls it back.
  if (conn_->broken() || st.stop_requested()) {
    error_ = conn_->broken() ? "pq: connection is closed" : "pq: statement cancelled";
    open_ = false;
    outcome_ = Outcome::rolledBack;
    conn_->discard();
    conn_.reset();
    co_return false;
  }
  Result r = co_await conn_->exec("COMMIT", st);
  // Cleared whatever COMMIT got, so a second commit is refused and not sent again.
  open_ = false;
  // COMMIT of a transaction that already failed answers ROLLBACK.
  const bool committed = r.ok() && r.command() == "COMMIT";
  // A COMMIT that failed, for instance because the connection dropped before the answer, may still
  // have taken effect on the server, hence unknown and not rolledBack.
  if (committed)
    outcome_ = Outcome::committed;
  else if (r.ok() && r.command() == "ROLLBACK")
    outcome_ = Outcome::rolledBack;
  else
    outcome_ = Outcome::unknown;
  if (!r.ok())
    error_ = r.error();
  else if (!committed)
    error_ = "pq: transaction failed and was rolled back";
  if (conn_->inTransaction()) conn_->discard();
  conn_.reset();
  co_return committed;
}

Task<void> Tx::rollback(std::stop_token st) {
  if (!open_) co_return;
  Result r = co_await conn_->exec("ROLLBACK", st);
  open_ = false;
  outcome_ = Outcome::rolledBack;  // COMMIT was never sent, whatever ROLLBACK got
  // A failed ROLLBACK may leave the transaction open, so the connection is given up.
  if (!r.ok() || conn_->inTransaction()) conn_->discard();
  conn_.reset();
}

}  // namespace pg
