#include "platform/forms/qt/qt_icons.h"

#include <QPixmap>

// The XPM files are C source: each defines one static array of strings.
#include "resources/icons/parvex1-16-16.xpm"
#include "resources/icons/parvex1-32-16.xpm"
#include "resources/icons/parvex1-32-2.xpm"
#include "resources/icons/parvex2-16-16.xpm"
#include "resources/icons/parvex2-32-16.xpm"
#include "resources/icons/parvex2-32-2.xpm"

namespace parvex::forms::detail {

namespace {

struct IconSource {
  std::string_view program;
  const char* const* mono_32;
  const char* const* colour_32;
  const char* const* colour_16;
};

constexpr IconSource kIcons[] = {
    {"parvex2", parvex2_32_2_xpm, parvex2_32_16_xpm, parvex2_16_16_xpm},
    {"parvex1", parvex1_32_2_xpm, parvex1_32_16_xpm, parvex1_16_16_xpm},
};

QImage FromXpm(const char* const* xpm) { return QImage(xpm); }

}  // namespace

std::vector<IconImage> ProgramIconImages(std::string_view program) {
  for (const IconSource& source : kIcons) {
    if (source.program != program) continue;
    return {{FromXpm(source.mono_32), 2},
            {FromXpm(source.colour_32), 16},
            {FromXpm(source.colour_16), 16}};
  }
  return {};
}

QIcon ProgramIcon(std::string_view program) {
  const std::vector<IconImage> images = ProgramIconImages(program);
  QIcon icon;
  if (images.empty()) return icon;
  // Two images share the size 32x32, and QIcon keeps one per size and mode: the 2-colour one
  // serves the disabled look, where a monochrome picture is what the eye expects anyway.
  icon.addPixmap(QPixmap::fromImage(images[1].image), QIcon::Normal);
  icon.addPixmap(QPixmap::fromImage(images[2].image), QIcon::Normal);
  icon.addPixmap(QPixmap::fromImage(images[0].image), QIcon::Disabled);
  return icon;
}

}  // namespace parvex::forms::detail
