// libpq helpers shared by the library's sources (never by its callers).
#pragma once
#if __has_include(<libpq-fe.h>)
#include <libpq-fe.h>
#else
#include <postgresql/libpq-fe.h>
#endif

#include <string>
#include <string_view>

namespace pg::detail {

// Server notices are of no use to the service and must never reach stderr.
void dropNotice(void*, const char*);
std::string trimNewlines(std::string s);
// "pq: " and libpq's message about the connection.
std::string connError(const PGconn* c);
// "pq: " and the server's primary message of a failed result.
std::string resultError(const PGresult* r, const PGconn* c);
bool resultOk(const PGresult* r);
bool isCopy(const PGresult* r);
inline bool holdsZeroByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }
// Bytes that OpenSSL has already taken off the socket but libpq has not read
// yet: they never make the socket readable again, so a wait would hang.
bool sslPending(PGconn* c);

}  // namespace pg::detail
