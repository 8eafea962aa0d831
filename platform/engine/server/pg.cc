#include "platform/engine/server/pg.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/who.h"
#include "platform/engine/server/server_kind.h"

namespace parvex::engine::server {

using backend::MakeError;
using backend::Quoted;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// libpq's messages end with a newline and may hold several lines (one per host tried).
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else if (c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The password as the URI spells it (still percent-encoded), found without libpq: what a URI
// that libpq cannot read may carry in "scheme://user:password@host".
std::string RawPassword(const std::string& uri) {
  const std::optional<UserInfo> u = ReadUserInfo(uri);
  return u && u->password ? *u->password : std::string();
}

// The options libpq reports, by keyword ("" for those without a value); frees options.
std::map<std::string, std::string> ReadOptions(PQconninfoOption* options) {
  std::map<std::string, std::string> out;
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    out[o->keyword] = o->val != nullptr ? o->val : "";
  }
  PQconninfoFree(options);
  return out;
}

void DiscardNotice(void* /*unused*/, const char* /*message*/) {
  // Notices ("schema ... already exists, skipping") are for people at a SQL prompt; the engine
  // reports what matters itself and keeps the programs' standard error quiet.
}

std::string OsUser() { return backend::LoginName(geteuid()).value_or(""); }

}  // namespace

// --- Addresses and secrets ----------------------------------------------------------------------

std::string ServerAddress::Desc() const {
  if (hosts.empty() && !service.empty()) return "the database of service " + Quoted(service);
  const bool several = hosts.find(',') != std::string::npos;
  return "database " + Quoted(database) + " on server" + (several ? "s " : " ") + Quoted(hosts);
}

std::string ServerAddress::Scrub(std::string text) const {
  for (const std::string& secret : secrets) {
    if (secret.size() < 3) continue;  // too short to tell from ordinary words
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

ServerAddress ReadAddress(const std::string& uri, const std::string& drive_desc) {
  ServerAddress a;
  a.subject = drive_desc;
  const std::string raw_password = RawPassword(uri);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    std::string why = error != nullptr ? OneLine(error) : "out of memory";
    PQfreemem(error);
    throw MakeError(kErrDriveNotMapped,
                    drive_desc + " is on a server drive whose connection URI libpq cannot read" +
                        (raw_password.empty()
                             ? " (" + why + ")"
                             : " (the URI carries a password, so neither it nor libpq's reason is shown)"));
  }
  std::map<std::string, std::string> given = ReadOptions(options);
  std::string host = given["host"], port = given["port"], dbname = given["dbname"], user = given["user"];
  const std::string password = given["password"];
  for (const std::string& s : {password, raw_password, EnvOr("PGPASSWORD", "")}) {
    if (!s.empty()) a.secrets.push_back(s);
  }
  // A service's file says where its server is, and only libpq reads it: until connected the
  // service's name says where (then the connection says what it resolved).
  a.service = given["service"].empty() ? EnvOr("PGSERVICE", "") : given["service"];
  if (!a.service.empty() && host.empty() && given["hostaddr"].empty()) return a;
  if (host.empty()) host = given["hostaddr"];
  if (host.empty()) host = EnvOr("PGHOST", "the local socket");
  if (port.empty()) port = EnvOr("PGPORT", "5432");
  const std::vector<std::string> hosts = Split(host, ',');
  const std::vector<std::string> ports = Split(port, ',');
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) a.hosts += ", ";
    a.hosts += hosts[i] + ":" + (ports.size() == hosts.size() ? ports[i] : ports.front());
  }
  if (user.empty()) user = EnvOr("PGUSER", OsUser());
  a.database = !dbname.empty() ? dbname : EnvOr("PGDATABASE", user);
  return a;
}

// --- Results and parameters ---------------------------------------------------------------------

Result& Result::operator=(Result&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

int64_t Result::Int(int row, int col) const {
  const std::string_view t = Text(row, col);
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

int64_t Result::Affected() const {
  const char* n = r_ == nullptr ? "" : PQcmdTuples(r_);
  return *n == '\0' ? 0 : std::strtoll(n, nullptr, 10);
}

Params& Params::Int(int64_t v) {
  storage_.push_back(std::to_string(v));
  values_.push_back(storage_.back().c_str());
  return *this;
}

Params& Params::Text(std::string_view v) {
  storage_.emplace_back(v);
  values_.push_back(storage_.back().c_str());
  return *this;
}

Params& Params::Value(const parvex::Value& v) {
  if (!v) {
    values_.push_back(nullptr);
    return *this;
  }
  return Text(*v);
}

Params& Params::Ints(const std::vector<int32_t>& v) {
  std::string array = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) array += ',';
    array += std::to_string(v[i]);
  }
  array += '}';
  return Text(array);
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void AppendCopyField(std::string& line, const parvex::Value& v) {
  if (!v) {
    line += "\\N";
    return;
  }
  for (char c : *v) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default: line += c;
    }
  }
}

std::string SqlState(const PGresult* result) {
  const char* s = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return s != nullptr ? s : "";
}

// --- Connections ----------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// A workstation that drops off the network (cable, power, a partition) says nothing: its TCP
// connection just goes silent. Without help the server keeps that session, and with it every
// advisory lock, for as long as the kernel's default keepalive takes (two hours and more), and
// the workstation's own libpq waits as long for an answer that cannot come. So both ends of
// every connection get keepalives and a TCP user timeout: on the client through libpq's
// options, on the server through the session's own tcp_* settings, set at once after connecting
// to the values libpq ended up with (a URI may choose its own). Then the server ends a silent
// session, freeing its locks, within about kLostAfter, and the holder's next call fails with
// kErrConnectionLost within the same time instead of hanging. On a Unix socket the settings do
// nothing and are not needed: a dead process's socket closes at once.
// ---------------------------------------------------------------------------------------------
Connection::Connection(const std::string& uri, const ServerAddress& address, const Settings& settings)
    : address_(address) {
  const std::string idle = std::to_string(kKeepalivesIdleSeconds);
  const std::string interval = std::to_string(kKeepalivesIntervalSeconds);
  const std::string count = std::to_string(kKeepalivesCount);
  const std::string user_timeout = std::to_string(kTcpUserTimeoutMs);
  const std::string connect_timeout = std::to_string(kConnectTimeoutSeconds);
  // Earlier entries are defaults that the URI (expanded from dbname) may override; the entries
  // after it are the engine's own. Of a list of servers, the primary, whose locks are the ones
  // every workstation shares (a standby's advisory locks are its own): "primary" (libpq 14 and
  // newer) and not "read-write", which also passes over a primary whose administrator stopped
  // changes for a while, so that nobody could even read; such a server refuses each change
  // clearly instead ("the server accepts no changes now").
  const char* const target = PQlibVersion() >= 140000 ? "primary" : "read-write";
  const char* keys[] = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", "connect_timeout", "target_session_attrs", "dbname",
                        "client_encoding", "application_name", nullptr};
  const char* values[] = {"1", idle.c_str(), interval.c_str(), count.c_str(), user_timeout.c_str(),
                          connect_timeout.c_str(), target, uri.c_str(), "UTF8",
                          settings.application_name.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (conn_ == nullptr) throw MakeError(kErrServerUnavailable, address_.Desc() + ": out of memory");
  struct Closer {
    Connection* c;
    bool armed = true;
    ~Closer() {
      if (armed) {
        PQfinish(c->conn_);
        c->conn_ = nullptr;
      }
    }
  } closer{this};
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = address_.Scrub(OneLine(PQerrorMessage(conn_)));
    const std::string m = Lower(message);
    const std::string on = address_.subject.empty() ? "" : address_.subject + " is on a server drive: ";
    if (Has(m, "database \"") && Has(m, "does not exist")) {
      throw MakeError(kErrFileNotFound, on + address_.Desc() + " does not exist (" + message + ")");
    }
    const bool refused = Has(m, "authentication") || Has(m, "password") || Has(m, "pg_hba.conf") ||
                         (Has(m, "role \"") && Has(m, "does not exist")) || Has(m, "permission denied");
    throw MakeError(kErrServerUnavailable,
                    on + address_.Desc() + (refused ? " refuses this user (" : " cannot be reached (") +
                        message + ")");
  }
  PQsetNoticeProcessor(conn_, DiscardNotice, nullptr);
  // From now on texts name the server libpq chose (of a list, or from a service's file).
  const char* resolved_host = PQhost(conn_);
  const char* resolved_port = PQport(conn_);
  const char* resolved_db = PQdb(conn_);
  if (resolved_host != nullptr && *resolved_host != '\0') {
    address_.hosts = std::string(resolved_host) + ":" +
                     (resolved_port != nullptr && *resolved_port != '\0' ? resolved_port : "5432");
  }
  if (resolved_db != nullptr && *resolved_db != '\0') address_.database = resolved_db;
  const int version = PQserverVersion(conn_);
  if (version < kMinServerVersion) {
    throw MakeError(kErrServerUnavailable,
                    address_.Desc() + " runs PostgreSQL " + std::to_string(version / 10000) + "." +
                        std::to_string(version % 10000 / (version >= 100000 ? 1 : 100)) +
                        ", older than 12, which a server drive needs (its tcp_user_timeout bounds "
                        "how long a lost workstation keeps its locks)");
  }
  const char* encoding = PQparameterStatus(conn_, "server_encoding");
  if (encoding == nullptr || std::string(encoding) != "UTF8") {
    throw MakeError(kErrNotADatabase,
                    address_.Desc() + " cannot hold parvex databases: its encoding is " +
                        (encoding != nullptr ? encoding : "unknown") +
                        ", and a server drive needs UTF8 (CREATE DATABASE ... ENCODING 'UTF8')");
  }
  // The server's side of the keepalives, as libpq's side ended up.
  std::map<std::string, std::string> used = ReadOptions(PQconninfo(conn_));
  const bool keepalives = used["keepalives"] != "0";
  auto setting = [&](const char* key, bool on) { return on && !used[key].empty() ? used[key] : "0"; };
  const std::string server_idle = setting("keepalives_idle", keepalives);
  const std::string server_interval = setting("keepalives_interval", keepalives);
  const std::string server_count = setting("keepalives_count", keepalives);
  const std::string server_timeout = setting("tcp_user_timeout", true);
  // search_path '': every name the engine uses is qualified, and no one's schema can stand in
  // for pg_catalog's functions or operators. default_transaction_read_only is only ever set on
  // (a Database opened read-only), never off: an administrator who turns it on for the server
  // (ALTER SYSTEM, then pg_reload_conf()) stops every session's changes, ours too.
  Result setup = ExecOnce(
      "SELECT pg_catalog.set_config('tcp_keepalives_idle', $1, false),"
      " pg_catalog.set_config('tcp_keepalives_interval', $2, false),"
      " pg_catalog.set_config('tcp_keepalives_count', $3, false),"
      " pg_catalog.set_config('tcp_user_timeout', $4, false),"
      " CASE WHEN $5 THEN pg_catalog.set_config('default_transaction_read_only', 'on', false) END,"
      " pg_catalog.set_config('lock_timeout', '5s', false),"
      " pg_catalog.set_config('search_path', '', false),"
      " pg_catalog.pg_is_in_recovery()",
      Params().Text(server_idle).Text(server_interval).Text(server_count).Text(server_timeout)
          .Text(settings.read_only ? "true" : "false"),
      "setting up the session");
  if (setup.Rows() == 1 && setup.Bool(0, 7)) {
    throw MakeError(kErrServerUnavailable,
                    address_.Desc() + " is a standby server, whose locks are its own: list the "
                                      "primary server (or add target_session_attrs=primary)");
  }
  closer.armed = false;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::ReportsReadOnly() const {
  for (const char* setting : {"default_transaction_read_only", "in_hot_standby"}) {
    const char* value = PQparameterStatus(conn_, setting);
    if (value != nullptr && std::strcmp(value, "on") == 0) return true;
  }
  return false;
}

Result Connection::Check(PGresult* r, std::string_view what) const {
  const ExecStatusType status = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Result(r);
  Result owned(r);
  throw Failure(r, what);
}

Result Connection::Exec(const std::string& sql, const Params& params, std::string_view what) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    const std::string name = "pvx" + std::to_string(prepared_.size() + 1);
    Check(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr), what);
    it = prepared_.emplace(sql, name).first;
  }
  return Check(PQexecPrepared(conn_, it->second.c_str(), params.Count(), params.Values(), nullptr,
                              nullptr, 0),
               what);
}

Result Connection::ExecOnce(const std::string& sql, const Params& params, std::string_view what) {
  return Check(PQexecParams(conn_, sql.c_str(), params.Count(), nullptr, params.Values(), nullptr,
                            nullptr, 0),
               what);
}

void Connection::Script(const char* sql, std::string_view what) { Check(PQexec(conn_, sql), what); }

CopyIn::CopyIn(Connection& c, const std::string& sql, std::string what) : c_(c), what_(std::move(what)) {
  PGresult* start = PQexec(c_.raw(), sql.c_str());
  if (start == nullptr || PQresultStatus(start) != PGRES_COPY_IN) {
    Result owned(start);
    throw c_.Failure(start, what_);
  }
  PQclear(start);
}

CopyIn::~CopyIn() {
  if (!open_ || c_.Broken()) return;
  PQputCopyEnd(c_.raw(), "the engine stopped before sending every record");
  while (PGresult* r = PQgetResult(c_.raw())) PQclear(r);
}

void CopyIn::Send() {
  if (!buffer_.empty() && PQputCopyData(c_.raw(), buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
    throw c_.Failure(nullptr, what_);
  }
  buffer_.clear();
}

void CopyIn::Put() {
  if (buffer_.size() >= (1u << 20)) Send();
}

void CopyIn::End() {
  Send();
  open_ = false;
  if (PQputCopyEnd(c_.raw(), nullptr) != 1) throw c_.Failure(nullptr, what_);
  bool first = true;
  while (PGresult* r = PQgetResult(c_.raw())) {
    Result owned(r);
    if (first && PQresultStatus(r) != PGRES_COMMAND_OK) {
      const parvex::Error e = c_.Failure(r, what_);
      while (PGresult* rest = PQgetResult(c_.raw())) PQclear(rest);
      throw e;
    }
    first = false;
  }
  if (first) throw c_.Failure(nullptr, what_);
}

Transaction::Transaction(Connection& c, std::string_view what) : c_(c) { c_.Script("BEGIN", what); }

Transaction::~Transaction() {
  if (!open_ || c_.Broken()) return;
  try {
    c_.Script("ROLLBACK", "rolling back");
  } catch (const parvex::Error&) {
    // Leaving with the transaction's own failure; the server ends it with the session.
  }
}

void Transaction::Commit(std::string_view what) {
  c_.Script("COMMIT", what);
  open_ = false;
}

parvex::Error Connection::Failure(const PGresult* result, std::string_view what) const {
  const std::string state = SqlState(result);
  last_state_ = state;
  const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const std::string message =
      address_.Scrub(primary != nullptr ? std::string(primary) : OneLine(PQerrorMessage(conn_)));
  const std::string on = std::string(what) + ", " + address_.Desc() + " (" + message + ")";
  // Class 08 and 57P0x: the server or the network ended this session. A failure without a
  // SQLSTATE is libpq's own, never the server's (a server always sends one): the connection
  // broke under it ("server closed the connection unexpectedly", a failed send), whether or
  // not libpq has marked it bad yet.
  if (Broken() || state.empty() || state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" ||
      state == "57P03") {
    return MakeError(kErrConnectionLost, "while " + on);
  }
  if (state == "25006") {
    return MakeError(kErrReadOnly, "the server accepts no changes now: " + address_.Desc() +
                                       " is read-only (" + message + "), and " + std::string(what) +
                                       " wrote nothing");
  }
  if (state == "42501") {
    return MakeError(kErrAccessDenied, "the server does not give this user permission for " +
                                           std::string(what) + ", " + address_.Desc() + " (" + message + ")");
  }
  int32_t number = kErrIo;
  if (state == "40001" || state == "40P01" || state == "55P03" || state == "55006" || state == "57014") {
    number = kErrBusy;
  } else if (state == "22021" || state == "22P05") {
    number = kErrInvalidText;
  } else if (state == "42P01" || state == "3F000" || state == "42703" || state == "42883") {
    number = kErrCorrupt;  // part of the storage the catalogue speaks of is missing
  } else if (state == "53300") {
    number = kErrServerUnavailable;
  }
  return MakeError(number, on);
}

}  // namespace parvex::engine::server
