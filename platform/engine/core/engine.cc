// The engine API: the handles DBEngine, Database, Recordset, Fields and Field, over the engine
// core (database.h, recordset.h), which works on the backend of whichever kind of storage a
// database's location is on (backend/kind.h).
#include <atomic>

#include "platform/engine/backend/drive_map.h"
#include "platform/engine/backend/errors.h"
#include "platform/engine/core/database.h"
#include "platform/engine/core/recordset.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace core {

namespace {
std::atomic<int> g_created_count{0};
}  // namespace

class EngineImpl {
 public:
  Database OpenDatabase(std::string_view name, bool exclusive, bool read_only) {
    const backend::Location where = backend::Locate(name);
    backend::OpenRequest request;
    request.read_only = read_only;
    request.exclusive = exclusive;
    auto db = std::make_shared<DatabaseImpl>(std::string(name), OpenSession(where, request), read_only);
    databases_.push_back(db);
    std::erase_if(databases_, [](const std::weak_ptr<DatabaseImpl>& w) { return w.expired(); });
    return Database(db);
  }
  void FreeReadLocks() {
    for (auto& weak : databases_) {
      if (auto db = weak.lock()) db->FreeReadLocks();
    }
    std::erase_if(databases_, [](const std::weak_ptr<DatabaseImpl>& w) { return w.expired(); });
  }

 private:
  // A database that is not there says which drive mapping was used, and how to set one: a
  // program started from a desktop menu has no environment of the user's to look at.
  static std::unique_ptr<backend::Session> OpenSession(const backend::Location& where,
                                                       const backend::OpenRequest& request) {
    try {
      return where.kind->Storage().Open(where, request);
    } catch (const parvex::Error& e) {
      throw backend::WithDriveMapHint(e, where);
    }
  }

  std::vector<std::weak_ptr<DatabaseImpl>> databases_;
};

}  // namespace core

// --- Handles ---------------------------------------------------------------------------------

Field::Field(std::shared_ptr<core::RecordsetImpl> rs, int16_t index)
    : rs_(std::move(rs)), index_(index) {}

parvex::Value Field::Value() const { return rs_->GetField(index_); }
void Field::Value(const parvex::Value& value) { rs_->PutField(index_, value); }
std::string Field::Name() const { return rs_->FieldName(index_); }

Fields::Fields(std::shared_ptr<core::RecordsetImpl> rs) : rs_(std::move(rs)) {}

Field Fields::Item(int16_t index) const {
  rs_->FieldName(index);  // checks that the recordset is open and the position exists
  return Field(rs_, index);
}

int16_t Fields::Count() const { return rs_->FieldCount(); }

core::RecordsetImpl& Recordset::Impl() const {
  if (!impl_) throw backend::MakeError(kErrObjectClosed, "the recordset is Nothing");
  impl_->CheckOpen();
  return *impl_;
}

void Recordset::MoveFirst() { Impl().MoveFirst(); }
void Recordset::MoveLast(int32_t options) {
  if (options != 0) {
    throw backend::MakeError(kErrInvalidArgument, "unknown MoveLast option " + std::to_string(options));
  }
  Impl().MoveLast();
}
void Recordset::MoveNext() { Impl().MoveNext(); }
void Recordset::MovePrevious() { Impl().MovePrevious(); }
bool Recordset::Eof() const { return Impl().Eof(); }
bool Recordset::Bof() const { return Impl().Bof(); }
int32_t Recordset::RecordCount() const { return Impl().RecordCount(); }
bool Recordset::LockEdits() const { return Impl().LockEdits(); }
void Recordset::LockEdits(bool pessimistic) { Impl().LockEdits(pessimistic); }
void Recordset::Edit() { Impl().Edit(); }
void Recordset::Update(int32_t type, bool force) { Impl().Update(type, force); }
void Recordset::CancelUpdate() { Impl().CancelUpdate(); }
int32_t Recordset::EditMode() const { return Impl().EditMode(); }
engine::Fields Recordset::Fields() const {
  Impl();
  return engine::Fields(impl_);
}
std::string Recordset::Name() const { return Impl().Name(); }
void Recordset::Close() {
  if (!impl_) throw backend::MakeError(kErrObjectClosed, "the recordset is Nothing");
  impl_->Close();
}

core::DatabaseImpl& Database::Impl() const {
  if (!impl_) throw backend::MakeError(kErrObjectClosed, "the database is Nothing");
  impl_->CheckOpen();
  return *impl_;
}

Recordset Database::OpenRecordset(std::string_view name, int32_t type, int32_t options,
                                  int32_t lock_edits) {
  return Impl().OpenRecordset(name, type, options, lock_edits);
}
std::string Database::Name() const { return Impl().given(); }
void Database::Close() {
  if (!impl_) throw backend::MakeError(kErrObjectClosed, "the database is Nothing");
  impl_->Close();
}

Engine::Engine() : impl_(std::make_unique<core::EngineImpl>()) { ++core::g_created_count; }
Engine::~Engine() = default;

// connect is accepted and ignored: every database of ours is the same kind of file.
Database Engine::OpenDatabase(std::string_view name, bool exclusive, bool read_only,
                              std::string_view /*connect*/) {
  return impl_->OpenDatabase(name, exclusive, read_only);
}

void Engine::Idle(int32_t action) {
  if (action == 0) return;
  if (action != dbFreeLocks) {
    throw backend::MakeError(kErrInvalidArgument, "unknown Idle action " + std::to_string(action));
  }
  impl_->FreeReadLocks();
}

int Engine::CreatedCount() { return core::g_created_count.load(); }

Engine& DBEngine() {
  // Made once and never destroyed: handles held by static objects may outlive any destruction
  // order, and the kernel frees every lock at exit anyway.
  static Engine* engine = new Engine();
  return *engine;
}

}  // namespace parvex::engine
