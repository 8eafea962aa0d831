// For Qt Tests of a program's real window: a temporary drive root holding a freshly created
// database at the programs' built-in path (C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB), and the desktop
// front end installed under the program's name. Call Start() from initTestCase, then Show() once
// the window has loaded.
#pragma once

#include <QByteArray>

#include <QTest>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/engine/admin/admin.h"
#include "platform/forms/qt/qt_front_end.h"
#include "platform/forms/qt/qt_window.h"
#include "platform/forms/runtime/front_end.h"
#include "testing/child_process.h"

namespace parvex::forms::testing {

class ProgramFixture {
 public:
  void Start(const std::string& program_name) {
    std::filesystem::create_directories(dir_.Path() + "/C/KESTRAM/SOURCE/DATA");
    db_ = dir_.Path() + "/C/KESTRAM/SOURCE/DATA/LINDMAR.MDB";
    engine::admin::CreateDatabase(db_);
    qputenv("PARVEX_DRIVE_C", QByteArray::fromStdString(dir_.Path() + "/C"));

    detail::SetProgramName(program_name);
    int argc = 1;
    std::string name = program_name;
    char* argv[] = {name.data(), nullptr};
    detail::InstallFrontEnd(detail::MakeQtFrontEnd(argc, argv));
  }
  const std::string& DatabasePath() const { return db_; }

  // The loaded window drawn and shown at its design position; nullptr if it never became
  // active (the caller's QVERIFY reports it).
  static std::unique_ptr<detail::QtWindow> Show(detail::FormState& state) {
    auto window = std::make_unique<detail::QtWindow>(state);
    window->ShowAtDesignPosition();
    if (!QTest::qWaitForWindowActive(window.get())) return nullptr;
    return window;
  }

 private:
  parvex::testing::TempDir dir_;
  std::string db_;
};

}  // namespace parvex::forms::testing
