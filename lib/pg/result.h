// The outcome of one statement call, and the awaitable type every call
// returns.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pg_result;  // PGresult

namespace pg {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
struct ResultAccess;
}

// The outcome of one statement call. Owns its rows; move-only.
class Result {
 public:
  Result() = default;  // nothing ran: not ok, no rows

  bool ok() const { return ok_; }
  // "pq: " and the server's primary message, or the client's own reason.
  const std::string& error() const { return error_; }
  // The five-character SQLSTATE of a server error ("" otherwise).
  std::string_view sqlState() const;
  bool connectionLost() const { return lost_; }  // the connection broke
  bool cancelled() const { return cancelled_; }  // the stop_token fired

  int rows() const;
  int columns() const;
  // Out-of-range cells read as NULL.
  bool isNull(int row, int col) const;
  std::string_view text(int row, int col) const;
  // nullopt for NULL or text that is not a whole base-10 64-bit integer.
  std::optional<int64_t> int64(int row, int col) const;
  // The texts of a row's first n cells into out[0..n); false when one of
  // them is NULL or out of range.
  bool cells(int row, int n, std::string_view* out) const;
  // Rows written by INSERT/UPDATE/DELETE (and the like); 0 otherwise.
  int64_t affectedRows() const;
  // The command tag, e.g. "INSERT 0 1" or "COMMIT".
  std::string_view command() const;
  // Of a row-by-row call (eachRow): how many rows went to the row function.
  // A failure after some rows ended the rows early.
  int delivered() const { return delivered_; }

 private:
  friend struct detail::ResultAccess;  // the library's own constructors and flags
  struct Clear {
    void operator()(pg_result* r) const;
  };
  static Result success(pg_result* r);
  static Result failure(std::string error, pg_result* r = nullptr);
  void countCells();
  bool inRange(int row, int col) const { return res_ && row >= 0 && col >= 0 && row < rows_ && col < cols_; }

  std::unique_ptr<pg_result, Clear> res_;
  std::string error_;
  int rows_ = 0;  // cached: cells are read many times per row
  int cols_ = 0;
  bool ok_ = false;
  bool lost_ = false;
  bool cancelled_ = false;
  int delivered_ = 0;
};

// Receives one row at a time (a Result holding that row only, valid for the
// call). Returning false drops the rows still to come.
using RowFn = std::function<bool(const Result& row)>;

namespace detail {
// How the library makes Results and marks how a call ended.
struct ResultAccess {
  static Result success(pg_result* r) { return Result::success(r); }
  static Result failure(std::string error, pg_result* r = nullptr) { return Result::failure(std::move(error), r); }
  static void setLost(Result& r, bool lost) { r.lost_ = lost; }
  static void setCancelled(Result& r, bool cancelled) { r.cancelled_ = cancelled; }
  static void setDelivered(Result& r, int n) { r.delivered_ = n; }
};
}  // namespace detail

}  // namespace pg
