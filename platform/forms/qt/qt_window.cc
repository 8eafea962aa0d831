#include "platform/forms/qt/qt_window.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPolygonF>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcutEvent>
#include <QStyle>
#include <QToolButton>
#include <QWindow>

#include "platform/forms/qt/qt_dialogs.h"
#include "platform/forms/qt/qt_icons.h"

namespace parvex::forms::detail {

int TwipsToPixels(int32_t twips, double dpi) {
  return static_cast<int>(std::lround(static_cast<double>(twips) * dpi / 1440.0));
}

namespace {

// A caption without its access-key marks, for widgets that show text verbatim.
QString PlainCaption(const std::string& caption) {
  return QString::fromStdString(ParseCaption(caption).shown);
}

// The move buttons' pictures, drawn rather than typed so that they stay crisp at any scale.
QIcon MoveIcon(DataMove move, const QColor& colour) {
  QIcon icon;
  for (const int size : {12, 16, 24, 32}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    const double s = size;
    const bool left = move == DataMove::kFirst || move == DataMove::kPrevious;
    const bool bar = move == DataMove::kFirst || move == DataMove::kLast;
    const double tip = left ? 0.28 * s : 0.72 * s;
    const double base = left ? 0.70 * s : 0.30 * s;
    painter.drawPolygon(
        QPolygonF({QPointF(tip, s / 2), QPointF(base, 0.22 * s), QPointF(base, 0.78 * s)}));
    if (bar) {
      const double x = left ? 0.16 * s : 0.74 * s;
      painter.drawRect(QRectF(x, 0.22 * s, 0.10 * s, 0.56 * s));
    }
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The side of a data control's move buttons, and their width, for a control h pixels high and w
// wide: four of them and the caption share the bar.
int MoveButtonSide(int h) { return std::max(8, h - 4); }
int MoveButtonWidth(int h, int w) { return std::min(MoveButtonSide(h), w / 6); }

// Whether every caption of the layout is shown whole at font, each in its design rectangle of
// pixels: the room the style leaves for the text of each kind of control.
bool CaptionsFit(const WindowDescription& layout, const QFont& font, double dpi_x,
                 double dpi_y) {
  const QFontMetrics metrics(font);
  const QStyle* style = QApplication::style();
  for (const ControlDescription& c : layout.controls) {
    const int width = TwipsToPixels(c.width, dpi_x);
    const int text = metrics.horizontalAdvance(PlainCaption(c.caption));
    int room = width;
    switch (c.kind) {
      case ControlKind::kOptionButton:
        room -= style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
        break;
      case ControlKind::kCommandButton:
        room -= 2 * style->pixelMetric(QStyle::PM_ButtonMargin);
        break;
      case ControlKind::kFrame:
        room -= 2 * metrics.averageCharWidth();
        break;
      case ControlKind::kData:
        room -= 4 * MoveButtonWidth(TwipsToPixels(c.height, dpi_y), width) + 4;
        break;
    }
    if (text > room) return false;
  }
  return true;
}

}  // namespace

QFont WindowFont(const WindowDescription& layout) {
  constexpr double kSmallestPoints = 7.0;
  double dpi_x = 96, dpi_y = 96;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    dpi_x = screen->logicalDotsPerInchX();
    dpi_y = screen->logicalDotsPerInchY();
  }
  QFont font = QApplication::font();
  const double desktop = font.pointSizeF() > 0 ? font.pointSizeF() : 9.0;
  for (double points = desktop; points > kSmallestPoints; points -= 0.5) {
    font.setPointSizeF(points);
    if (CaptionsFit(layout, font, dpi_x, dpi_y)) return font;
  }
  font.setPointSizeF(std::min(desktop, kSmallestPoints));
  return font;
}

QtWindow::QtWindow(FormState& state) : state_(state) {
  const WindowDescription& description = state_.Description();
  setObjectName(QString::fromStdString(description.name));
  // A fixed-size program window: it can be moved, minimised and closed, not resized or maximised.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(ProgramIcon(ProgramName()));

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    dpi_x_ = screen->logicalDotsPerInchX();
    dpi_y_ = screen->logicalDotsPerInchY();
  }
  design_ = QRect(Px(description.left), Py(description.top), Px(description.width),
                  Py(description.height));
  setFixedSize(design_.size());

  // Frames first, so that every control finds its container whatever the creation order.
  drawn_.assign(state_.ControlCount(), Drawn{});
  for (const bool frames : {true, false}) {
    for (std::size_t i = 0; i < state_.ControlCount(); ++i) {
      const ControlDescription& c = state_.ControlAt(i).description;
      if ((c.kind == ControlKind::kFrame) != frames) continue;
      QWidget* parent = this;
      if (!c.container.empty()) {
        const auto container = state_.Find(c.container);
        if (container && drawn_[*container].frame != nullptr) parent = drawn_[*container].frame;
      }
      drawn_[i] = MakeControl(i, parent);
      drawn_[i].widget->setObjectName(QString::fromStdString(c.name));
      drawn_[i].widget->setGeometry(Px(c.left), Py(c.top), Px(c.width), Py(c.height));
    }
  }
  setFont(WindowFont(description));
  SetTabOrder();
  ShowWindowTitle(*this, state_.Title());
  state_.SetObserver(this);
}

QtWindow::~QtWindow() { state_.SetObserver(nullptr); }

QtWindow::Drawn QtWindow::MakeControl(std::size_t index, QWidget* parent) {
  const ControlState& c = state_.ControlAt(index);
  const QString caption = QString::fromStdString(c.caption);
  Drawn drawn;
  switch (c.description.kind) {
    case ControlKind::kFrame:
      drawn.frame = new QGroupBox(caption, parent);
      drawn.frame->setFocusPolicy(Qt::NoFocus);
      drawn.widget = drawn.frame;
      break;
    case ControlKind::kOptionButton: {
      drawn.option = new QRadioButton(caption, parent);
      QButtonGroup*& group = groups_[c.description.container];
      if (group == nullptr) {
        group = new QButtonGroup(this);
        group->setExclusive(true);
      }
      group->addButton(drawn.option, static_cast<int>(index));
      drawn.option->setChecked(c.value);  // the initial selection: no signal reaches the state
      // Mouse, Space and the arrow keys all end in clicked(), after Qt has moved the check.
      connect(drawn.option, &QAbstractButton::clicked, this, [this, index] { Clicked(index); });
      drawn.widget = drawn.option;
      break;
    }
    case ControlKind::kCommandButton:
      drawn.button = new QPushButton(caption, parent);
      drawn.button->setAutoDefault(true);  // Enter presses the focused button, as Space does
      connect(drawn.button, &QAbstractButton::clicked, this, [this, index] { Clicked(index); });
      drawn.widget = drawn.button;
      break;
    case ControlKind::kData:
      return MakeDataBar(index, parent);
  }
  // Access keys come to the window through this filter, whichever widget Qt gives them to.
  drawn.widget->installEventFilter(this);
  return drawn;
}

void QtWindow::Clicked(std::size_t index) {
  // The state decides what the click means (a press, or a selection that raises the click only
  // when it changed anything) and changes its values; the option's check then follows them.
  state_.Click(index);
  if (!state_.IsUnloaded()) SyncOption(index);
  AfterEvent();
}

QtWindow::Drawn QtWindow::MakeDataBar(std::size_t index, QWidget* parent) {
  const ControlState& c = state_.ControlAt(index);
  auto* bar = new QFrame(parent);
  bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  bar->setLineWidth(1);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);

  Drawn parts;
  parts.widget = parts.data_bar = bar;
  parts.data_caption = new QLabel(bar);
  parts.data_caption->setTextFormat(Qt::PlainText);
  parts.data_caption->setAlignment(Qt::AlignCenter);
  parts.data_caption->setText(PlainCaption(c.caption));
  parts.data_caption->setMinimumWidth(0);
  parts.data_caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  struct Move {
    DataMove move;
    const char* name;
    const char* tip;
  };
  static constexpr Move kMoves[] = {
      {DataMove::kFirst, "first", "First record"},
      {DataMove::kPrevious, "previous", "Previous record"},
      {DataMove::kNext, "next", "Next record"},
      {DataMove::kLast, "last", "Last record"},
  };
  const int side = MoveButtonSide(Py(c.description.height));
  const QColor ink = palette().color(QPalette::ButtonText);
  for (const Move& m : kMoves) {
    auto* button = new QToolButton(bar);
    button->setObjectName(QString::fromStdString(c.description.name) + QLatin1Char('.') +
                          QLatin1String(m.name));
    button->setIcon(MoveIcon(m.move, ink));
    button->setIconSize(QSize(side / 2, side / 2));
    button->setToolTip(QLatin1String(m.tip));
    button->setAccessibleName(QLatin1String(m.tip));
    button->setFixedSize(MoveButtonWidth(Py(c.description.height), Px(c.description.width)),
                         side);
    // Previous and next repeat while held, as moving through a table by mouse expects.
    button->setAutoRepeat(m.move == DataMove::kPrevious || m.move == DataMove::kNext);
    button->setFocusPolicy(c.description.tab_index >= 0 ? Qt::TabFocus : Qt::NoFocus);
    const DataMove move = m.move;
    connect(button, &QAbstractButton::clicked, this, [this, index, move] {
      state_.Data(index, move);
      AfterEvent();
    });
    parts.data_buttons.push_back(button);
  }
  layout->addWidget(parts.data_buttons[0]);
  layout->addWidget(parts.data_buttons[1]);
  layout->addWidget(parts.data_caption, 1);
  layout->addWidget(parts.data_buttons[2]);
  layout->addWidget(parts.data_buttons[3]);
  return parts;
}

void QtWindow::SetTabOrder() {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < state_.ControlCount(); ++i) {
    const ControlDescription& c = state_.ControlAt(i).description;
    if (c.kind == ControlKind::kFrame) continue;  // frames never take the focus
    if (c.tab_index < 0) {
      drawn_[i].widget->setFocusPolicy(Qt::NoFocus);
      continue;
    }
    order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return state_.ControlAt(a).description.tab_index < state_.ControlAt(b).description.tab_index;
  });
  tab_chain_.clear();
  for (const std::size_t i : order) {
    if (drawn_[i].data_bar != nullptr) {
      for (QToolButton* b : drawn_[i].data_buttons) tab_chain_.push_back(b);
    } else {
      tab_chain_.push_back(drawn_[i].widget);
    }
  }
  for (std::size_t i = 1; i < tab_chain_.size(); ++i) {
    QWidget::setTabOrder(tab_chain_[i - 1], tab_chain_[i]);
  }
}

void QtWindow::ShowAtDesignPosition() {
  QRect client = design_;
  // A design position beyond a small screen would open the window out of reach.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect room = screen->availableGeometry();
    if (!room.contains(client)) {
      client.moveLeft(std::clamp(client.left(), room.left(),
                                 std::max(room.left(), room.right() - client.width())));
      client.moveTop(std::clamp(client.top(), room.top(),
                                std::max(room.top(), room.bottom() - client.height())));
    }
  }
  setGeometry(client);
  show();
  // Without a window manager nothing activates a new window, and access keys need an active one.
  activateWindow();
  raise();
  if (!tab_chain_.empty()) tab_chain_.front()->setFocus(Qt::OtherFocusReason);
}

QWidget* QtWindow::ControlWidget(std::string_view name) const {
  const auto index = state_.Find(name);
  if (!index || *index >= drawn_.size()) return nullptr;
  return drawn_[*index].widget;
}

std::vector<QToolButton*> QtWindow::DataButtons(std::string_view name) const {
  const auto index = state_.Find(name);
  if (!index || *index >= drawn_.size()) return {};
  return drawn_[*index].data_buttons;
}

void QtWindow::TitleChanged() { ShowWindowTitle(*this, state_.Title()); }

void QtWindow::ControlChanged(std::size_t index) {
  if (index >= drawn_.size()) return;
  const Drawn& drawn = drawn_[index];
  const ControlState& c = state_.ControlAt(index);
  const QString caption = QString::fromStdString(c.caption);
  if (drawn.frame != nullptr) drawn.frame->setTitle(caption);
  if (drawn.option != nullptr) {
    drawn.option->setText(caption);
    SyncOption(index);
  }
  if (drawn.button != nullptr) drawn.button->setText(caption);
  if (drawn.data_caption != nullptr) drawn.data_caption->setText(PlainCaption(c.caption));
}

void QtWindow::SyncOption(std::size_t index) {
  QRadioButton* button = index < drawn_.size() ? drawn_[index].option : nullptr;
  if (button == nullptr) return;
  const bool value = state_.ControlAt(index).value;
  if (button->isChecked() == value) return;
  QButtonGroup* group = button->group();
  // An exclusive group refuses to clear its checked button; the state may clear it, though.
  if (!value && group != nullptr) group->setExclusive(false);
  button->setChecked(value);
  if (!value && group != nullptr) group->setExclusive(true);
}

void QtWindow::Unloaded() { Finish(); }

void QtWindow::AfterEvent() {
  // A failure that went to the default handling ends the program even if, for whatever
  // reason, the window was not unloaded with it.
  if (state_.IsUnloaded() || state_.Failed()) Finish();
}

void QtWindow::Finish() {
  hide();
  if (finished_) {
    const std::function<void()> finished = std::move(finished_);
    finished_ = nullptr;
    finished();
  }
}

void QtWindow::closeEvent(QCloseEvent* event) {
  if (!state_.IsUnloaded()) state_.Close();
  AfterEvent();
  if (state_.IsUnloaded()) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool QtWindow::eventFilter(QObject* watched, QEvent* event) {
  const auto* shortcut =
      event->type() == QEvent::Shortcut ? dynamic_cast<QShortcutEvent*>(event) : nullptr;
  if (shortcut == nullptr) return QWidget::eventFilter(watched, event);
  // Qt turns the '&' of a caption into a mnemonic shortcut and would press the button itself,
  // 100 ms later and outside the run time. The key goes to the state instead, once, and the
  // state decides which control it belongs to.
  if (shortcut->key().isEmpty()) return true;
  const char32_t key = static_cast<char32_t>(shortcut->key()[0].key());
  const QString letter = QString::fromUcs4(&key, 1).toLower();
  const char32_t folded = letter.isEmpty() ? key : letter.toUcs4().value(0, key);

  auto* widget = qobject_cast<QWidget*>(watched);
  const auto frame = std::find_if(drawn_.begin(), drawn_.end(), [widget](const Drawn& d) {
    return d.frame != nullptr && d.frame == widget;
  });
  if (frame != drawn_.end()) {
    FocusAfterFrame(static_cast<std::size_t>(frame - drawn_.begin()));
  } else if (widget != nullptr && widget->focusPolicy() != Qt::NoFocus) {
    widget->setFocus(Qt::ShortcutFocusReason);
  }
  state_.AccessKey(folded);
  AfterEvent();
  return true;
}

void QtWindow::FocusAfterFrame(std::size_t frame_index) {
  // A frame's access key moves the focus to the control that follows it in the tab order.
  const int frame_tab = state_.ControlAt(frame_index).description.tab_index;
  for (QWidget* w : tab_chain_) {
    if (TabIndexOf(w) > frame_tab) {
      // In an option group the focus lands on the selected button, not merely the first.
      if (auto* radio = qobject_cast<QRadioButton*>(w); radio != nullptr && radio->group()) {
        if (QAbstractButton* checked = radio->group()->checkedButton()) w = checked;
      }
      w->setFocus(Qt::ShortcutFocusReason);
      return;
    }
  }
}

int QtWindow::TabIndexOf(const QWidget* widget) const {
  // A control's own widget, or one of a data control's move buttons.
  for (std::size_t i = 0; i < drawn_.size(); ++i) {
    const Drawn& d = drawn_[i];
    if (d.widget == widget ||
        std::find(d.data_buttons.begin(), d.data_buttons.end(), widget) != d.data_buttons.end()) {
      return state_.ControlAt(i).description.tab_index;
    }
  }
  return -1;
}

}  // namespace parvex::forms::detail
