// One open Database on a server drive (backend.h: Session): a server session of its own, the
// server's advisory locks for its open hold, table holds and page locks (identity.h), and short
// statements on its records, each its own transaction: no call leaves one open.
//
// ---------------------------------------------------------------------------------------------
// A lost connection. When a statement finds the connection broken (the server went down, or
// ended a session that fell silent, or the network is cut) the call fails with
// kErrConnectionLost, and every lock and hold of this Database is gone with that session; this
// end closes it, so the server lets go too if it had not noticed yet. The next call connects
// again and takes the open hold and the table holds back, refused like any open when another
// user took them meanwhile (then the call after tries again). Page locks are taken back where
// they are free. Before a pessimistic edit's write the core calls ConfirmPage: on the session
// that took the lock it is certainly held (a session's advisory locks last as long as it does,
// and the write runs on that same session or fails); a lock from an earlier session is taken
// again or refused, naming who has the page now. The write's change-counter check then refuses
// whatever another user committed while the lock was lost: nothing is ever written over it.
// ---------------------------------------------------------------------------------------------
//
// Used from one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/backend/backend.h"
#include "platform/engine/server/catalogue.h"
#include "platform/engine/server/identity.h"
#include "platform/engine/server/pg.h"

namespace parvex::engine::server {

class ServerSession : public backend::Session {
 public:
  // Connects, finds the database and takes the open hold. Throws kErrFileNotFound (no such
  // database), kErrNotADatabase (no catalogue), kErrDatabaseExclusive, and the connection's
  // errors (pg.h).
  ServerSession(const backend::Location& where, const backend::OpenRequest& request);
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  std::vector<backend::TableDef> LoadTables() override;
  backend::Description Describe() override;
  std::vector<backend::Row> ReadForward(const backend::TableDef& t, int64_t after_seq, int limit) override;
  std::optional<backend::Row> ReadPrevious(const backend::TableDef& t, int64_t before_seq) override;
  std::optional<backend::Row> ReadLast(const backend::TableDef& t) override;
  std::optional<backend::LastAndCount> ReadLastAndCount(const backend::TableDef& t) override;
  std::optional<backend::Row> ReadRow(const backend::TableDef& t, int64_t seq) override;
  backend::UpdateResult Update(const backend::TableDef& t, int64_t seq, int64_t expected, bool force,
                               const std::vector<parvex::Value>& values, const std::string& writer) override;
  void Append(const backend::TableDef& t, const std::vector<parvex::Value>& values) override;
  void HoldTable(const backend::TableDef& t, const backend::HoldSet& kinds) override;
  void ReleaseTable(const backend::TableDef& t, const backend::HoldSet& kinds) override;
  void LockPage(const backend::TableDef& t, int64_t page, int64_t record) override;
  void UnlockPage(const backend::TableDef& t, int64_t page) override;
  void ConfirmPage(const backend::TableDef& t, int64_t page, int64_t record) override;
  // Nothing is kept open between calls: no read snapshot, no transaction.
  void FreeReadLocks() override {}
  std::string WritesRefused() const override { return writes_refused_; }

  // For the backend's check: the live connection (connecting again if it was lost) and the
  // database's catalogue entry.
  Connection& Live();
  const Entry& entry() const { return entry_; }
  const std::string& path() const { return path_; }
  // "'C:\...' ('kestram/...' in database 'parvex' on server 'host:5432')", for texts.
  const std::string& desc() const { return desc_; }

 private:
  // The statements on one table's records, built once.
  struct TableSql {
    std::size_t fields = 0;
    std::string forward, previous, last, last_and_count, row, counter, update_checked, update_forced;
  };
  struct Held {
    std::string name;
    backend::HoldSet kinds{};
  };

  void Connect();
  void TakeOpenHold(Connection& c);
  // -1 when taken, else the index in kHoldRules of the conflict found.
  int TryHolds(Connection& c, int64_t table, const backend::HoldSet& kinds);
  // Takes them, or throws the refusal naming who holds the conflicting hold.
  void TakeHolds(Connection& c, int64_t table, const std::string& name, const backend::HoldSet& kinds);
  // Tries page's lock: taken or not; nullopt when the server takes no changes now (it is
  // read-only: default_transaction_read_only, or a standby), and then no lock is taken.
  std::optional<bool> TryPage(Connection& c, int64_t table, int64_t page);
  std::string PageHolder(Connection& c, int64_t table, int64_t page);
  parvex::Error ServerReadOnly(const std::string& what) const;
  // Whether the server lets this user change the records (UPDATE on every table's records).
  bool MayUpdate(Connection& c);
  // Runs f on the live connection; a broken connection ends the session (see above). When no
  // page lock is held, f runs once more on a new connection (kWhenNothingHeld): nothing was lost.
  enum class Retry { kWhenNothingHeld, kNever };
  template <typename F>
  auto Call(F&& f, Retry retry = Retry::kWhenNothingHeld) -> decltype(f(std::declval<Connection&>()));
  // e, a kErrConnectionLost, with what it cost; the connection is dropped.
  parvex::Error Lost(const parvex::Error& e);
  // After the connection broke under this attempt's UPDATE: made (kCommitted), or a refusal.
  backend::UpdateResult FindOutcome(const backend::TableDef& t, int64_t seq, int64_t expected,
                                    const std::string& writer, const parvex::Error& lost);
  const TableSql& SqlFor(const backend::TableDef& t);
  void CheckWritable(const backend::TableDef& t, const std::vector<parvex::Value>& values) const;

  const std::string uri_;
  const backend::OpenRequest request_;
  const std::string subject_;
  ServerAddress address_;  // the server the last connection reached
  const std::string path_;
  std::string application_name_;  // as pg_stat_activity shows this session
  bool read_only_;                 // opened read-only, or this user may only read
  std::string writes_refused_;     // why this user may only read (WritesRefused)
  // Who holds a refused page is looked up when the refusal is read (shared/error.h), on this
  // session's connection while it lives: a scan of every session's locks costs the server
  // several times the refusal itself, and a program that just tries again never reads it.
  struct Namer {
    ServerSession* session;
  };
  std::shared_ptr<Namer> namer_ = std::make_shared<Namer>(Namer{this});
  std::string desc_;
  Entry entry_;
  std::unique_ptr<Connection> conn_;  // null while lost
  uint64_t generation_ = 0;           // counts the connections made
  std::map<int64_t, Held> holds_;     // table id -> what this Database holds of it
  std::map<std::pair<int64_t, int64_t>, uint64_t> pages_;  // (table, page) -> generation held in
  std::map<int64_t, TableSql> sql_;
};

// The table ids a database's advisory-lock keys can carry (backend.h). Throws kErrCorrupt.
inline void CheckLockableTableId(int64_t id, const std::string& table) {
  backend::CheckLockableTableId(id, table, kMaxTableId);
}

}  // namespace parvex::engine::server
