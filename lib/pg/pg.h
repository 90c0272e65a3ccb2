// An asynchronous PostgreSQL client over libpq on Boost.Asio, with a pool of
// connections kept per event loop.
//
// Every io_context thread has its own sub-pool: a connection is opened,
// used and pooled on one loop and never handed to another, so the hot path
// takes no lock. Statements are awaitable and stop when their stop_token
// fires: the pending wait is cancelled, the server is asked to cancel the
// statement and the connection is closed rather than reused.
//
// Timestamps come back as text in PostgreSQL's ISO style; read them with
// text::parsePgTimestamp.
#pragma once
#include "pg/blocking.h"
#include "pg/params.h"
#include "pg/pool.h"
#include "pg/prepared.h"
#include "pg/result.h"
#include "pg/tx.h"
