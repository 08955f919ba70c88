/*
 * Runs libpq connections without ever blocking past a caller's absolute deadline. Open starts the
 * connection with PQconnectStartParams and repeatedly calls PQconnectPoll, each time polling the
 * socket for the direction libpq last asked for. It then switches the connection to non-blocking
 * mode and runs the setup statements. Query and Script only send their statements; both then call
 * Finish, which flushes the output and collects every result. A timeout, or a COPY reply, sets
 * busy_, and from then on Reusable reports false.
 */
#include "db/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"

namespace velmor::db {
namespace {

enum class Wait { kReady, kTimeout, kError };

// Waits until the socket is ready for `events` or the deadline passes.
Wait WaitSocket(int fd, short events, Deadline deadline) {
  // PQsocket gives a negative descriptor when there is no socket, so there is nothing to poll.
  if (fd < 0) return Wait::kError;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Wait::kTimeout;
    // Rounding up turns 0.3 ms left into a 1 ms wait instead of a zero-timeout spin. Each poll
    // lasts at most 60 s and the time left is computed again on every pass, so 90 s left becomes a
    // 60 s poll and then a 30 s poll.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60000)));
    if (n > 0) return Wait::kReady;  // errors and hang-ups show up in the next libpq call
    // A poll that timed out or was interrupted loops again; on the next pass the time left is zero
    // or less, which returns kTimeout.
    if (n < 0 && errno != EINTR) return Wait::kError;
  }
}

// libpq messages span lines ("...failed: ...\n\tIs the server running..."); logs want one.
std::string OneLine(const char* text) {
  // A run of newlines, tabs or carriage returns becomes a single space, and leading and trailing
  // runs are dropped: "a\n\tb\n" becomes "a b".
  std::string out;
  bool space = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

// "ERROR: relation "x" does not exist (SQLSTATE 42P01)"
verrors::Error ResultError(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // Without a primary message field there is nothing to build the structured form from, so the
  // whole error text is flattened to one line instead.
  if (!primary) return verrors::Error::Plain(OneLine(PQresultErrorMessage(r)));
  return verrors::Error::Errorf("%s: %s (SQLSTATE %s)", severity ? severity : "ERROR", primary,
                                state ? state : "?");
}

const verrors::Error kTimeout = verrors::Error::Plain("timeout: deadline exceeded");

}  // namespace

verrors::Result<std::unique_ptr<Conn>> Conn::Open(const ConnParams& params,
                                                  std::span<const std::string> setup,
                                                  Deadline deadline) {
  // libpq wants two parallel, null-terminated arrays. The pointers point into `params` and stay
  // valid for the length of the call.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!raw) return std::unexpected(verrors::Error::Plain("out of memory for a connection"));
  // The connection is owned here, before any status check, so each early return below closes it
  // through the destructor.
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) return std::unexpected(conn->ConnectionError());
  // Right after the start, libpq expects the first wait to be for writability.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return std::unexpected(conn->ConnectionError());
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (WaitSocket(PQsocket(raw), events, deadline)) {
      case Wait::kTimeout:
        return std::unexpected(
            verrors::Error::Plain("timeout: deadline exceeded while connecting"));
      case Wait::kError:
        return std::unexpected(conn->ConnectionError());
      case Wait::kReady:
        break;
    }
    state = PQconnectPoll(raw);
  }
  // Notices ("relation already exists, skipping") are of no use to the service.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  // Non-blocking mode makes later sends only queue their data; Finish then pushes it out under the
  // deadline.
  if (PQsetnonblocking(raw, 1) != 0) return std::unexpected(conn->ConnectionError());
  // Setup statements run in order and share the one deadline; the first failure drops the
  // connection.
  for (const auto& statement : setup) {
    if (auto err = conn->Script(statement, deadline)) return std::unexpected(err);
  }
  return conn;
}

Conn::~Conn() { PQfinish(conn_); }

verrors::Error Conn::ConnectionError() const {
  std::string text = OneLine(PQerrorMessage(conn_));
  if (text.empty()) text = "connection failed";
  return verrors::Error::Plain(std::move(text));
}

bool Conn::Reusable() const {
  // busy_ is never cleared, so once a call has timed out the connection is never reusable again.
  return !busy_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::StillAlive() {
  if (!Reusable()) return false;
  // A server that ended the session sends its notice and then closes: the
  // end of the stream shows only on a read after the notice, hence the loop.
  for (int reads = 0; reads < 8; ++reads) {
    // A zero timeout means this only takes what has already arrived. PQconsumeInput returns 0 when
    // the read fails or the stream has ended.
    pollfd p{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) return false;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  // The status is checked again because a notice just read may have closed the connection;
  // PQisBusy means a partial reply is still pending.
  return Reusable() && !PQisBusy(conn_);
}

void Conn::Cancel() {
  PGcancel* cancel = PQgetCancel(conn_);
  if (!cancel) return;
  // The cancel request is best effort: its error text and result are discarded.
  char err[256];
  PQcancel(cancel, err, sizeof err);
  PQfreeCancel(cancel);
}

verrors::Result<Rows> Conn::Query(std::string_view sql, std::span<const Param> params,
                                  Deadline deadline) {
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size());
  std::vector<Oid> types(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    types[i] = p.type;
    formats[i] = p.binary ? 1 : 0;
    // A parameter without a value keeps a null pointer, which libpq sends as SQL NULL.
    if (!p.value) continue;
    // Text parameters travel as C strings: a NUL would cut the value short unseen.
    if (!p.binary && p.value->find('\0') != std::string::npos) {
      return std::unexpected(verrors::Error::Errorf("parameter $%d holds a NUL byte", i + 1));
    }
    values[i] = p.value->data();
    lengths[i] = static_cast<int>(p.value->size());
  }
  const std::string text(sql);
  // The final 1 asks the server to return results in binary form.
  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                        values.data(), lengths.data(), formats.data(), 1) == 0) {
    return std::unexpected(ConnectionError());
  }
  return Finish(deadline);
}

verrors::Error Conn::Script(std::string_view sql, Deadline deadline) {
  const std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) == 0) return ConnectionError();
  auto rows = Finish(deadline);
  return rows ? verrors::Error() : rows.error();
}

verrors::Result<Rows> Conn::Finish(Deadline deadline) {
  for (;;) {
    // PQflush returns 1 while output remains. The wait covers reads as well, because input must be
    // consumed while the server is replying, or both sides could stall.
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return std::unexpected(ConnectionError());
    switch (WaitSocket(PQsocket(conn_), POLLIN | POLLOUT, deadline)) {
      case Wait::kTimeout:
        busy_ = true;
        return std::unexpected(kTimeout);
      case Wait::kError:
        return std::unexpected(ConnectionError());
      case Wait::kReady:
        break;
    }
    if (PQconsumeInput(conn_) == 0) return std::unexpected(ConnectionError());
  }
  PGresult* last = nullptr;
  verrors::Error first_error;
  for (;;) {
    // The wait happens only while PQgetResult would block; once a result is complete, it is
    // fetched without waiting.
    while (PQisBusy(conn_)) {
      switch (WaitSocket(PQsocket(conn_), POLLIN, deadline)) {
        case Wait::kTimeout:
          PQclear(last);
          busy_ = true;
          return std::unexpected(kTimeout);
        case Wait::kError:
          PQclear(last);
          return std::unexpected(ConnectionError());
        case Wait::kReady:
          break;
      }
      if (PQconsumeInput(conn_) == 0) {
        PQclear(last);
        return std::unexpected(ConnectionError());
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    // A script can yield several results; only the last successful one is kept. For "CREATE ...;
    // SELECT 1" that is the SELECT's rows.
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        PQclear(last);
        last = r;
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Not spoken here; the connection cannot be brought back to idle.
        PQclear(r);
        PQclear(last);
        busy_ = true;
        return std::unexpected(verrors::Error::Plain("COPY is not supported"));
      default:
        // Later errors are still drained, so the connection returns to idle, but only the first is
        // reported.
        if (!first_error) first_error = ResultError(r);
        PQclear(r);
    }
  }
  // An error wins even when later statements in the script succeeded.
  if (first_error) {
    PQclear(last);
    return std::unexpected(first_error);
  }
  // `last` is null when no result arrived at all.
  return Rows(last);
}

}  // namespace velmor::db
