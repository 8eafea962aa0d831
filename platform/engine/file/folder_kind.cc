/*
 * Treats a mapping target that starts with a slash as a folder and gives the rest of the engine
 * one shared object that answers for it. That object keeps no state of its own: it works on the
 * target's text and hands storage work to FileBackend(). The journal option it offers is read back
 * from a create plan by WalJournal, under the same key.
 */
#include "platform/engine/file/folder_kind.h"

#include "platform/engine/backend/errors.h"
#include "platform/engine/file/file_backend.h"

namespace parvex::engine::file {
namespace {

class Folder : public backend::Kind {
 public:
  std::string_view Name() const override { return "folder"; }
  std::string_view MappingForm() const override { return "an absolute folder"; }
  bool Claims(std::string_view target) const override { return !target.empty() && target.front() == '/'; }
  std::string Shown(std::string_view target) const override { return std::string(target); }
  // Trailing slashes go, so "/data//" and "/data" give the same root "/data"; the size check keeps
  // "/" itself from becoming empty.
  std::string Root(std::string_view target) const override {
    while (target.size() > 1 && target.back() == '/') target.remove_suffix(1);
    return std::string(target);
  }
  std::string StandsFor(const backend::Location& where) const override {
    return "the folder " + backend::Quoted(where.root);
  }
  bool TakesPaths() const override { return true; }
  const std::vector<backend::KindOption>& Options() const override {
    static const std::vector<backend::KindOption> options = {{kJournalOption, {"delete", "wal"}}};
    return options;
  }
  backend::Backend& Storage() const override { return FileBackend(); }
};

}  // namespace

const backend::Kind& FolderKind() {
  static const Folder kind;
  return kind;
}

// A plan that leaves the option out counts as not asking for the log.
bool WalJournal(const backend::CreatePlan& plan) {
  const auto journal = plan.options.find(kJournalOption);
  return journal != plan.options.end() && journal->second == "wal";
}

std::string JournalText(const std::string& mode) {
  if (mode == "wal") return "journal: wal (every process must run on this host)";
  if (mode == "delete") return "journal: delete (rollback journal)";
  if (mode == "truncate") return "journal: truncate (rollback journal, kept between commits on a share)";
  return "journal: " + mode;
}

}  // namespace parvex::engine::file
