// For Qt Tests of a window's font: whether every caption is shown whole, inside its control's
// design rectangle, at the font the window chose. The layouts were drawn for a smaller system
// font, and at a desktop-sized font the narrow option buttons cut their captions off, so the
// window (and its dialogs with it) takes a smaller font when it must.
#pragma once

#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <string>

#include "platform/forms/qt/qt_window.h"
#include "shared/forms/forms.h"

namespace parvex::forms::testing {

// The smallest font the window may pick, in points: below it the text is no longer readable.
inline constexpr double kSmallestReadablePoints = 7.0;

// The name of the first control of layout whose caption the window cuts off (or that it did not
// draw); empty when every caption fits.
inline std::string CaptionThatDoesNotFit(const detail::QtWindow& window,
                                         const WindowDescription& layout) {
  for (const ControlDescription& c : layout.controls) {
    QWidget* w = window.ControlWidget(c.name);
    if (w == nullptr) return c.name;
    const QString shown = QString::fromStdString(detail::ParseCaption(c.caption).shown);
    // The text's line fits the control's height, whatever the kind.
    if (w->fontMetrics().height() > w->height()) return c.name;
    if (auto* radio = qobject_cast<QRadioButton*>(w)) {
      // The room the style leaves beside the indicator, where it draws the text.
      QStyleOptionButton option;
      option.initFrom(radio);
      option.text = radio->text();
      const QRect room =
          radio->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, radio);
      if (radio->fontMetrics().horizontalAdvance(shown) > room.width()) return c.name;
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      if (button->fontMetrics().horizontalAdvance(button->text()) >= button->width()) {
        return c.name;
      }
    }
  }
  return {};
}

}  // namespace parvex::forms::testing
