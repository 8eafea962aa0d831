/*
 * Runs the raw libpq side of the benchmark. Every statement is one blocking call whose result goes
 * to a Checked, so a failure leaves the method as an exception and the result is freed either way.
 * Both constructors prepare the two lock statements that LockUnlock, TryLock and LockedCommit run
 * by name; the edit statements name a table, so they are prepared when that table changes and
 * reused until then.
 */
#include "platform/engine/bench/pg_baselines.h"

#include <libpq-fe.h>

#include <stdexcept>

namespace parvex::bench {
namespace {

// Owns one result; throws when the statement failed.
class Checked {
 public:
  // A null r means libpq could not build a result, so only the connection has a message. The text
  // is copied before PQclear frees it, and PQclear is called by hand because a destructor does not
  // run when its constructor throws.
  Checked(PGconn* conn, PGresult* r, const std::string& what) : r_(r) {
    const ExecStatusType s = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
      const std::string message = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn);
      PQclear(r);
      throw std::runtime_error(what + ": " + message);
    }
  }
  ~Checked() { PQclear(r_); }
  Checked(const Checked&) = delete;
  Checked& operator=(const Checked&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

}  // namespace

RawServer::RawServer(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // A failed connection still has to go to PQfinish, and the message lives inside it, so it is
    // copied first.
    const std::string message = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("raw libpq: " + message);
  }
  PrepareLocks();
}

// The lender must keep the connection open for this object's life. The lock statements stay
// prepared in that session afterwards, so a second RawServer on it would be refused their names.
RawServer::RawServer(pg_conn* borrowed) : conn_(borrowed), owned_(false) { PrepareLocks(); }

void RawServer::PrepareLocks() {
  Prepare("bench_lock", "SELECT pg_catalog.pg_try_advisory_lock($1::integer, $2::integer)");
  Prepare("bench_unlock", "SELECT pg_catalog.pg_advisory_unlock($1::integer, $2::integer)");
}

RawServer::~RawServer() {
  if (owned_) PQfinish(conn_);
}

void RawServer::Prepare(const std::string& name, const std::string& sql) {
  Checked(conn_, PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr), "preparing " + name);
}

std::string RawServer::Exec(const std::string& sql) {
  Checked r(conn_, PQexec(conn_, sql.c_str()), sql);
  // No row, an SQL NULL and an empty string all come back as "".
  return PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

void RawServer::LockUnlock(int32_t key, int32_t object) {
  const std::string k = std::to_string(key), o = std::to_string(object);
  const char* values[] = {k.c_str(), o.c_str()};
  {
    Checked r(conn_, PQexecPrepared(conn_, "bench_lock", 2, values, nullptr, nullptr, 0), "locking");
    if (PQgetvalue(r.get(), 0, 0)[0] != 't') throw std::runtime_error("raw libpq: the lock was refused");
  }
  Checked(conn_, PQexecPrepared(conn_, "bench_unlock", 2, values, nullptr, nullptr, 0), "unlocking");
}

// On true the session holds the lock until it is unlocked or the connection ends; a COMMIT does
// not release it.
bool RawServer::TryLock(int32_t key, int32_t object) {
  const std::string k = std::to_string(key), o = std::to_string(object);
  const char* values[] = {k.c_str(), o.c_str()};
  Checked r(conn_, PQexecPrepared(conn_, "bench_lock", 2, values, nullptr, nullptr, 0), "locking");
  return PQgetvalue(r.get(), 0, 0)[0] == 't';
}

bool RawServer::LockedCommit(const std::string& table, int64_t seq, int32_t key, int32_t object,
                             const std::string& value) {
  if (locked_for_ != table) {
    Prepare("bench_locked_read", "SELECT seq, page, counter, f0 FROM " + table + " WHERE seq = $1");
    Prepare("bench_locked_write", "UPDATE " + table + " SET counter = counter + 1, writer = $3, f0 = $4"
                                  " WHERE seq = $1 AND counter = $2 RETURNING counter");
    locked_for_ = table;
  }
  if (!TryLock(key, object)) return false;
  const std::string s = std::to_string(seq), k = std::to_string(key), o = std::to_string(object);
  std::string counter;
  {
    const char* read[] = {s.c_str()};
    Checked r(conn_, PQexecPrepared(conn_, "bench_locked_read", 1, read, nullptr, nullptr, 0), "reading");
    counter = PQgetvalue(r.get(), 0, 2);
    checksum_ += static_cast<uint64_t>(PQgetlength(r.get(), 0, 3));
  }
  // The counter goes back as the text it was read as: read as 7, the UPDATE matches only while the
  // row still has 7, and leaves 8.
  const char* write[] = {s.c_str(), counter.c_str(), "raw libpq", value.c_str()};
  Checked(conn_, PQexecPrepared(conn_, "bench_locked_write", 4, write, nullptr, nullptr, 0), "updating");
  const char* unlock[] = {k.c_str(), o.c_str()};
  // Unlocking comes last: with no BEGIN here the UPDATE has committed by itself, so the next
  // holder reads the new counter.
  Checked(conn_, PQexecPrepared(conn_, "bench_unlock", 2, unlock, nullptr, nullptr, 0), "unlocking");
  return true;
}

void RawServer::EditCycle(const std::string& table, int64_t seq, const std::string& value) {
  if (prepared_for_ != table) {
    // A session refuses to prepare a name twice, so each change of table takes a new number: table
    // A gets bench_read1, B gets bench_read2, and going back to A gets bench_read3.
    ++tables_;
    read_ = "bench_read" + std::to_string(tables_);
    write_ = "bench_write" + std::to_string(tables_);
    Prepare(read_, "SELECT counter, f0 FROM " + table + " WHERE seq = $1");
    Prepare(write_, "UPDATE " + table + " SET f0 = $2, counter = counter + 1 WHERE seq = $1");
    prepared_for_ = table;
  }
  const std::string s = std::to_string(seq);
  const char* read[] = {s.c_str()};
  const char* write[] = {s.c_str(), value.c_str()};
  Checked(conn_, PQexec(conn_, "BEGIN"), "BEGIN");
  {
    Checked r(conn_, PQexecPrepared(conn_, read_.c_str(), 1, read, nullptr, nullptr, 0), "reading");
    checksum_ += static_cast<uint64_t>(PQgetlength(r.get(), 0, 1));
  }
  Checked(conn_, PQexecPrepared(conn_, write_.c_str(), 2, write, nullptr, nullptr, 0), "updating");
  Checked(conn_, PQexec(conn_, "COMMIT"), "COMMIT");
}

int64_t RawServer::CursorWalk(const std::string& table, int batch) {
  Checked(conn_, PQexec(conn_, "BEGIN"), "BEGIN");
  Checked(conn_, PQexec(conn_, ("DECLARE walk NO SCROLL CURSOR FOR SELECT seq, page, counter, f0 FROM " +
                                table + " ORDER BY seq").c_str()),
          "DECLARE");
  const std::string fetch = "FETCH " + std::to_string(batch) + " FROM walk";
  int64_t rows = 0;
  // An empty fetch ends the walk: 2500 rows in batches of 1024 come as 1024, 1024, 452 and 0, four
  // round trips.
  for (;;) {
    Checked r(conn_, PQexec(conn_, fetch.c_str()), "FETCH");
    const int n = PQntuples(r.get());
    if (n == 0) break;
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < 4; ++c) checksum_ += static_cast<uint64_t>(PQgetlength(r.get(), i, c));
    }
    rows += n;
  }
  Checked(conn_, PQexec(conn_, "CLOSE walk"), "CLOSE");
  Checked(conn_, PQexec(conn_, "COMMIT"), "COMMIT");
  return rows;
}

}  // namespace parvex::bench
