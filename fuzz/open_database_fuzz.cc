// Fuzz target: a damaged database file. The input is the file's bytes (the seeds are small valid
// databases made with the admin API); each run writes them to a fresh path, then opens, walks,
// edits and commits through the public engine API and checks the file with the admin API.
// Everything may fail, but only with parvex::Error: never a crash, a hang or a leak. And the
// engine must touch nothing but the damaged database and its own companions: a valid database
// in the same folder stays byte for byte as it was, and no other file appears.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine.h"

namespace {

namespace admin = parvex::engine::admin;
namespace fs = std::filesystem;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Folder {
  std::string path, target, other, other_bytes;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "parvex-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    target = path + "/target.mdb";
    other = path + "/other.mdb";
    admin::CreateOptions o;
    o.records = 5;
    admin::CreateDatabase(other, o);
    other_bytes = ReadBytes(other);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Folder& TheFolder() {
  static Folder folder;  // one per fuzzing process, removed at exit
  return folder;
}

void Exercise(const std::string& path) {
  using namespace parvex::engine;
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("mastertable", dbOpenTable, dbSeeChanges);
  rs.MoveLast();
  const int32_t count = rs.RecordCount();
  rs.MoveFirst();
  for (int i = 0; i < 64 && !rs.Eof(); ++i) {
    const int16_t fields = rs.Fields().Count();
    for (int16_t f = 0; f < fields && f < 4; ++f) (void)rs.Fields()[f].Value();
    if (i % 3 == 0) {
      // A refused edit or commit of one record does not end the walk.
      try {
        rs.LockEdits(i % 2 == 0);
        rs.Edit();
        const parvex::Value v = rs.Fields()[0].Value();
        rs.Fields()[0].Value(v && !v->empty() && v->front() == 'X'
                                 ? parvex::Value(v->substr(1))
                                 : parvex::Value("X" + v.value_or("")));
        rs.Update();
      } catch (const parvex::Error&) {
        if (rs.EditMode() == dbEditInProgress) rs.CancelUpdate();
      }
    }
    rs.MoveNext();
  }
  if (count > 0) rs.MovePrevious();
  DBEngine().Idle(dbFreeLocks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Folder& f = TheFolder();
  for (const char* suffix : {"", ".plk", "-journal", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(f.target + suffix, ec);
  }
  {
    std::ofstream out(f.target, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    Exercise(f.target);
  } catch (const parvex::Error&) {
  }
  try {
    (void)admin::CheckDatabase(f.target);
    (void)admin::ListRecords(f.target, "MasterTable");
  } catch (const parvex::Error&) {
  }
  if (ReadBytes(f.other) != f.other_bytes) {
    std::fprintf(stderr, "the engine changed another database in the folder\n");
    std::abort();
  }
  static const std::set<std::string> kAllowed = {
      "other.mdb", "other.mdb.plk", "target.mdb", "target.mdb.plk", "target.mdb-journal",
      "target.mdb-wal", "target.mdb-shm"};
  for (const auto& e : fs::directory_iterator(f.path)) {
    if (kAllowed.count(e.path().filename().string()) == 0) {
      std::fprintf(stderr, "unexpected file %s\n", e.path().c_str());
      std::abort();
    }
  }
  return 0;
}
