// The server backend's one door to libpq: a connection made the engine's way, statements with
// their values always passed as parameters, results owned, and the one mapping of libpq's and
// the server's failures to engine errors.
//
// A Connection is one server session: every open Database has its own. It is made with client
// keepalives and a TCP user timeout (and the same on the server's side of the session, set at
// once after connecting), so that a workstation that drops off the network loses its session,
// and with it every advisory lock, within a bounded time (kLostAfter), and learns of it itself
// within the same time. Texts name the server by host, port and database only: never the URI,
// which may carry a password, and never a password, whose known spellings are blanked out of
// every message taken from libpq.
//
// Not thread-safe: one thread uses a Connection. Copying is not allowed; moving neither (the
// prepared statements are the connection's).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/error.h"

namespace parvex::engine::server {

// The defaults every connection gets unless its URI sets them (libpq's keepalives_idle,
// keepalives_interval, keepalives_count, tcp_user_timeout, connect_timeout): a lost workstation's
// session ends after about kLostAfter of silence, on the server's side and on the client's.
inline constexpr int kKeepalivesIdleSeconds = 4;
inline constexpr int kKeepalivesIntervalSeconds = 1;
inline constexpr int kKeepalivesCount = 3;
inline constexpr int kTcpUserTimeoutMs = 6000;
inline constexpr int kConnectTimeoutSeconds = 5;
inline constexpr std::chrono::seconds kLostAfter{10};
// The oldest server accepted: tcp_user_timeout, which bounds the server's side, came with 12.
inline constexpr int kMinServerVersion = 120000;

// What a drive's URI says about where the server is, for texts.
struct ServerAddress {
  std::string subject;   // the database as the user named it ("'C:\...'"), for texts
  std::string hosts;     // "127.0.0.1:5432", or "a:5432, b:5433" for a list
  std::string database;  // the server's database (the URI's dbname)
  std::string service;   // the URI's service (or PGSERVICE), whose file libpq reads
  std::vector<std::string> secrets;  // spellings of the password, blanked out of messages

  // "database 'parvex' on server '127.0.0.1:5432'"; of a Connection: the server it reached.
  std::string Desc() const;
  // text with every secret replaced.
  std::string Scrub(std::string text) const;
};

// Reads uri without connecting; throws kErrDriveNotMapped when it is not a connection URI libpq
// can read (the text quotes neither the URI nor a password).
ServerAddress ReadAddress(const std::string& uri, const std::string& drive_desc);

// A result of one statement, owned.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r_); }

  int Rows() const { return r_ == nullptr ? 0 : PQntuples(r_); }
  bool IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string_view Text(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col))};
  }
  parvex::Value Value(int row, int col) const {
    if (IsNull(row, col)) return parvex::Null;
    return std::string(Text(row, col));
  }
  int64_t Int(int row, int col) const;
  bool Bool(int row, int col) const { return !IsNull(row, col) && Text(row, col) == "t"; }
  // Rows changed by an UPDATE or INSERT.
  int64_t Affected() const;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_ = nullptr;
};

// The parameters of one statement, as text (libpq's text format: NUL ends a value, so values
// are checked for it before they get here).
class Params {
 public:
  Params() = default;
  // Not copyable: the values point into the storage of the Params they were added to.
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  Params& Int(int64_t v);
  Params& Text(std::string_view v);
  Params& Value(const parvex::Value& v);
  Params& Ints(const std::vector<int32_t>& v);  // an int[] array
  int Count() const { return static_cast<int>(values_.size()); }
  const char* const* Values() const { return values_.data(); }

 private:
  std::deque<std::string> storage_;  // stable addresses for values_
  std::vector<const char*> values_;
};

// Quotes an identifier for SQL; only ever used on names the engine generated itself.
std::string QuoteIdentifier(std::string_view name);

class Connection {
 public:
  struct Settings {
    std::string application_name;  // who this is, as pg_stat_activity shows it (names.h)
    bool read_only = false;        // every transaction read-only
  };
  // Connects to the server the URI names and sets the session up. Throws kErrServerUnavailable
  // (unreachable, login refused, too old, a standby), kErrFileNotFound (no such database on the
  // server), kErrNotADatabase (a database whose encoding cannot hold our text).
  Connection(const std::string& uri, const ServerAddress& address, const Settings& settings);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs sql with params, prepared once for the life of the connection and then reused.
  Result Exec(const std::string& sql, const Params& params, std::string_view what);
  // Runs sql once (not kept prepared).
  Result ExecOnce(const std::string& sql, const Params& params, std::string_view what);
  // Runs a fixed script without parameters (several statements; DDL, BEGIN, COMMIT).
  void Script(const char* sql, std::string_view what);

  // The engine error for a failed statement (or libpq's own failure when result is null):
  // kErrConnectionLost when the connection broke, else by the server's SQLSTATE.
  parvex::Error Failure(const PGresult* result, std::string_view what) const;
  // The SQLSTATE of the last statement that failed ("" for none, or a failure of libpq's own).
  const std::string& LastState() const { return last_state_; }
  // The connection has broken (the server or the network went away).
  bool Broken() const { return PQstatus(conn_) == CONNECTION_BAD; }
  const ServerAddress& address() const { return address_; }
  int ServerVersion() const { return PQserverVersion(conn_); }
  // The server (14 and newer) said with its last answer that it takes no changes now: its
  // default_transaction_read_only is on, or it is a standby.
  bool ReportsReadOnly() const;
  PGconn* raw() const { return conn_; }

 private:
  Result Check(PGresult* r, std::string_view what) const;

  PGconn* conn_ = nullptr;
  ServerAddress address_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL -> statement name
  mutable std::string last_state_;
};

// A transaction on a Connection: BEGIN now, ROLLBACK when it goes without Commit (unless the
// connection broke, which ends it on the server anyway).
class Transaction {
 public:
  Transaction(Connection& c, std::string_view what);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void Commit(std::string_view what);

 private:
  Connection& c_;
  bool open_ = true;
};

// COPY ... FROM STDIN, fed in COPY's text format (AppendCopyField) and sent in chunks, so that
// a large create costs no more memory than a chunk. A CopyIn that goes without End ends the
// COPY with an error, which fails the caller's transaction.
class CopyIn {
 public:
  CopyIn(Connection& c, const std::string& sql, std::string what);
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;
  ~CopyIn();
  // The text to send next; Put sends it when it has grown large.
  std::string& buffer() { return buffer_; }
  void Put();
  void End();

 private:
  void Send();
  Connection& c_;
  std::string what_;
  std::string buffer_;
  bool open_ = true;
};

// One field of a row in COPY's text format: backslash, tab, newline and carriage return
// escaped, Null as \N.
void AppendCopyField(std::string& line, const parvex::Value& v);

// The SQLSTATE of a failed statement ("" when libpq gave none).
std::string SqlState(const PGresult* result);

}  // namespace parvex::engine::server
