// Where a test's shared database lives and where the copies of the programs that use it run, so
// that one table of cases runs on one host and between workstations alike: the same rows, each
// instantiated once per site.
//
// For workstation k (1-based) a Site gives the PARVEX_DRIVE_C mapping a copy there uses (a
// folder, or on a site with a database server that server's URI: just a string), the argv prefix
// that runs a program there (a vector; empty on this host) and the host name that copies there
// are named by in holders' descriptions. AdminDriveC() is the mapping this test process uses to
// create and inspect the database with the admin API, by the same drive path the programs use:
// a Site sets PARVEX_DRIVE_C of this process to it for as long as it lives (and puts the old
// value back), so a case names its database "C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB" everywhere.
//
// A site is where its copies run (this host, or the lab's workstations) and a kind of storage of
// the engine's table (storage.h: each kind says how a case gets a fresh shared database of it),
// so a table of cases runs on every kind there is:
//   "here"  a fresh temporary folder on this host; every workstation is this host.
//   "lab"   a fresh folder on the safe share of the lab of workstations (lab.h; the one lab of
//           the test binary, SharedLab(SiteLabOptions())); workstation k is lab host "wsk" and
//           maps the folder through its own mount.
//   "<kind>"     copies on this host; the database in storage of another kind, here the
//                "server": a server database of the case's own on the test binary's
//                PostgreSQL server on this host (pg_server.h: SharedPgServer).
//   "lab<kind>"  copies on the lab's workstations; the database in storage of that kind that
//                they reach ("labserver": on a server on the lab's database host `db`).
// The name of a site whose workstations are lab hosts begins with "lab": CMake runs the rows named
// "lab..." of a test binary as one CTest test, so that they share the binary's one lab.
// A site that cannot run here (the lab without root, namespaces or FUSE) is not made: MakeSite
// returns nullptr with the reason, which the case reports with GTEST_SKIP().
//
// Each case makes its own Site; it owns its folder and removes it when it goes (after the
// case's programs, which the case destroys first). Not thread-safe; one Site at a time per
// process, since it sets the process's environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/lab.h"

namespace parvex::testing {

class Site {
 public:
  virtual ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  virtual std::string Name() const = 0;
  virtual std::string DriveC(int workstation) const = 0;
  virtual std::vector<std::string> Launcher(int workstation) const = 0;
  virtual std::string HostName(int workstation) const = 0;
  virtual std::string AdminDriveC() const = 0;

  // The lab the site's workstations are hosts of (nullptr when they are this host), for cases
  // that cut a workstation off or crash its share client; LabHost names workstation k there.
  virtual Lab* GetLab() const { return nullptr; }
  std::string LabHost(int workstation) const { return "ws" + std::to_string(workstation); }
  // The lab share that holds the site's folder (nullopt when it is not on one).
  virtual std::optional<Share> LabShare() const { return std::nullopt; }

  // Whether the database lives in a folder this process can reach (AdminDriveC is a path).
  bool IsFolder() const;
  // A file or folder below the admin drive, as a path of this process (folder sites only).
  std::string AdminPath(const std::string& relative) const;
  // Makes folders below the drive (folder sites; a site without folders has nothing to make).
  void MakeFolders(const std::string& relative) const;

 protected:
  Site() = default;
  // Sets PARVEX_DRIVE_C of this process to AdminDriveC(); the destructor puts the old one back.
  void UseAdminDrive();

 private:
  std::optional<std::string> saved_drive_;
  bool drive_set_ = false;
};

enum class Sites {
  kAll,      // every site
  kFolders,  // those whose database is a file in a folder this process can reach
  kOnLab,    // the lab's shared folder (partitions and crashed share clients of a folder)
  kHere,     // this host alone: for what no site changes (a program's own dialogs)
};
// The names of the sites a table of cases runs on.
std::vector<std::string> SiteNames(Sites which = Sites::kAll);

// A fresh site for one case; nullptr with *why_not when it cannot run on this machine.
std::unique_ptr<Site> MakeSite(const std::string& name, std::string* why_not);

// The lab every site of this binary uses: the same options for each SharedLab call, so that a
// test binary that also uses the lab directly passes these.
LabOptions SiteLabOptions();

// The lab of SiteLabOptions() (nullptr with *why_not when it cannot run here), and the line CTest
// is told to read as "skipped" (SKIP_REGULAR_EXPRESSION "parvex lab unavailable here:"), printed
// once per binary.
Lab* SiteLab(std::string* why_not);
void ReportLabUnavailable(const std::string& why_not);

}  // namespace parvex::testing
