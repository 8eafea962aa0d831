// The programs' window icons, drawn by us and compiled into the desktop front end.
//
// Each program has one icon of three images: 32x32 in 2 colours, 32x32 in 16 colours and 16x16
// in 16 colours (resources/icons/*.xpm). ProgramIcon gives the QIcon for a program's name: the
// 16-colour images for the normal look at either size, the 2-colour image for the disabled look.
// A name we draw no icon for gets a null icon, and Qt then shows its platform default. Needs a
// QGuiApplication; GUI thread only.
#pragma once

#include <string_view>
#include <vector>

#include <QIcon>
#include <QImage>

namespace parvex::forms::detail {

struct IconImage {
  QImage image;
  int colours = 0;  // the palette size the image was drawn for: 2 or 16
};

// In the order above; empty for a name we draw no icon for.
std::vector<IconImage> ProgramIconImages(std::string_view program);
QIcon ProgramIcon(std::string_view program);

}  // namespace parvex::forms::detail
