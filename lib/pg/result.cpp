/*
 * Wraps the PGresult that a statement produced and reads cells from it. Both factories end in
 * countCells, which caches the row and column counts that inRange checks before a getter touches
 * libpq. Texts are views into the PGresult's memory, so they must not outlive the Result that owns
 * it.
 */
#include "pg/result.h"

#include "pg/detail/libpq.h"

#include <charconv>

namespace pg {

void Result::Clear::operator()(pg_result* r) const { PQclear(r); }

Result Result::success(pg_result* r) {
  Result out;
  out.res_.reset(r);
  out.ok_ = true;
  out.countCells();
  return out;
}

Result Result::failure(std::string error, pg_result* r) {
  Result out;
  out.res_.reset(r);
  out.error_ = std::move(error);
  out.countCells();
  return out;
}

void Result::countCells() {
  rows_ = res_ ? PQntuples(res_.get()) : 0;
  cols_ = res_ ? PQnfields(res_.get()) : 0;
}

std::string_view Result::sqlState() const {
  if (!res_) return {};
  const char* s = PQresultErrorField(res_.get(), PG_DIAG_SQLSTATE);
  return s ? std::string_view(s) : std::string_view();
}

// Moving a Result out empties res_ but leaves the cached counts, so res_ is tested again here.
int Result::rows() const { return res_ ? rows_ : 0; }
int Result::columns() const { return res_ ? cols_ : 0; }

bool Result::isNull(int row, int col) const {
  if (!inRange(row, col)) return true;
  return PQgetisnull(res_.get(), row, col) != 0;
}

// libpq gives NULL cells as "" of length 0, which is also what we answer.
std::string_view Result::text(int row, int col) const {
  if (!inRange(row, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          size_t(PQgetlength(res_.get(), row, col)));
}

std::optional<int64_t> Result::int64(int row, int col) const {
  std::string_view s = text(row, col);  // NULL reads as "", refused below
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole cell must parse: "12abc" stops early and 9223372036854775808 overflows, so both give
  // nullopt.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool Result::cells(int row, int n, std::string_view* out) const {
  // Checking the last column covers the ones before it; with n = 0 the row goes unchecked and the
  // answer is true.
  if (n > 0 && !inRange(row, n - 1)) return false;
  for (int c = 0; c < n; c++) {
    // A NULL reads as "": only an empty cell needs the second look.
    int len = PQgetlength(res_.get(), row, c);
    // Cells before the NULL are already in out when this returns false.
    if (len == 0 && PQgetisnull(res_.get(), row, c)) return false;
    out[c] = std::string_view(PQgetvalue(res_.get(), row, c), size_t(len));
  }
  return true;
}

int64_t Result::affectedRows() const {
  if (!res_) return 0;
  std::string_view s = PQcmdTuples(res_.get());
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A command without a row count yields "", which fails to parse and so gives 0.
  return ec == std::errc() ? v : 0;
}

std::string_view Result::command() const {
  if (!res_) return {};
  return PQcmdStatus(res_.get());
}

}  // namespace pg
