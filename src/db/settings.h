#pragma once
// Connection settings the service always adds to the DSN's own.
#include "db/conn.h"

namespace velmor::db {

// `params` (the DSN's keywords) with client_encoding forced to UTF8, since
// every text the service sends and reads is UTF-8, and with TCP keepalives and
// a TCP user time-out unless the DSN sets them: a server that vanished without
// closing the connection must be noticed in seconds, not hours.
ConnParams WithConnectionSettings(ConnParams params);

}  // namespace velmor::db
