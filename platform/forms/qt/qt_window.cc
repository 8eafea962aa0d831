#include "platform/forms/qt/qt_window.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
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

#include "platform/forms/qt/qt_icons.h"

namespace parvex::forms::detail {

int TwipsToPixels(int32_t twips, double dpi) {
  return static_cast<int>(std::lround(static_cast<double>(twips) * dpi / 1440.0));
}

void ShowWindowTitle(QWidget& window, const std::string& title) {
  QString text = QString::fromStdString(title);
  // "[*]" twice in a row is how Qt spells one literal "[*]".
  window.setWindowTitle(QString(text).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
  if (text.isEmpty()) {
    // The platform window formats an empty title as the application's name; a blank keeps the
    // title bar as empty as the program asked for. The widget's own title stays empty.
    window.winId();
    if (QWindow* handle = window.windowHandle()) handle->setTitle(QStringLiteral(" "));
  }
}

QString DialogText(const std::string& text) {
  QString shown = QString::fromStdString(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return shown;
}

namespace {

// A caption without its access-key marks, for widgets that show text verbatim.
QString PlainCaption(const std::string& caption) {
  QString out;
  const QString text = QString::fromStdString(caption);
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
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

}  // namespace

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
  widgets_.assign(state_.ControlCount(), nullptr);
  for (const bool frames : {true, false}) {
    for (std::size_t i = 0; i < state_.ControlCount(); ++i) {
      const ControlDescription& c = state_.ControlAt(i).description;
      if ((c.kind == ControlKind::kFrame) != frames) continue;
      QWidget* parent = this;
      if (!c.container.empty()) {
        const auto container = state_.Find(c.container);
        if (container && widgets_[*container] != nullptr) parent = widgets_[*container];
      }
      widgets_[i] = MakeControl(i, parent);
      widgets_[i]->setObjectName(QString::fromStdString(c.name));
      widgets_[i]->setGeometry(Px(c.left), Py(c.top), Px(c.width), Py(c.height));
    }
  }
  FitFont();
  SetTabOrder();
  ShowWindowTitle(*this, state_.Title());
  state_.SetObserver(this);
}

QtWindow::~QtWindow() { state_.SetObserver(nullptr); }

QWidget* QtWindow::MakeControl(std::size_t index, QWidget* parent) {
  const ControlState& c = state_.ControlAt(index);
  const QString caption = QString::fromStdString(c.caption);
  switch (c.description.kind) {
    case ControlKind::kFrame: {
      auto* box = new QGroupBox(caption, parent);
      box->setFocusPolicy(Qt::NoFocus);
      box->installEventFilter(this);
      return box;
    }
    case ControlKind::kOptionButton: {
      auto* button = new QRadioButton(caption, parent);
      QButtonGroup*& group = groups_[c.description.container];
      if (group == nullptr) {
        group = new QButtonGroup(this);
        group->setExclusive(true);
      }
      group->addButton(button, static_cast<int>(index));
      button->setChecked(c.value);  // the initial selection: no signal reaches the state
      button->installEventFilter(this);
      // Mouse, Space and the arrow keys all end in clicked(), after Qt has moved the check;
      // the state then changes its values and raises the click (none for the selected one).
      connect(button, &QAbstractButton::clicked, this, [this, index] {
        state_.SelectOption(index);
        if (!state_.IsUnloaded()) SyncOption(index);
        AfterEvent();
      });
      return button;
    }
    case ControlKind::kCommandButton: {
      auto* button = new QPushButton(caption, parent);
      button->setAutoDefault(true);  // Enter presses the focused button, as Space does
      button->installEventFilter(this);
      connect(button, &QAbstractButton::clicked, this, [this, index] {
        state_.Click(index);
        AfterEvent();
      });
      return button;
    }
    case ControlKind::kData:
      return MakeDataBar(index, parent);
  }
  return new QWidget(parent);
}

QWidget* QtWindow::MakeDataBar(std::size_t index, QWidget* parent) {
  const ControlState& c = state_.ControlAt(index);
  auto* bar = new QFrame(parent);
  bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  bar->setLineWidth(1);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);

  DataBar parts;
  parts.caption = new QLabel(bar);
  parts.caption->setTextFormat(Qt::PlainText);
  parts.caption->setAlignment(Qt::AlignCenter);
  parts.caption->setText(PlainCaption(c.caption));
  parts.caption->setMinimumWidth(0);
  parts.caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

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
  const int side = std::max(8, Py(c.description.height) - 4);
  const QColor ink = palette().color(QPalette::ButtonText);
  for (const Move& m : kMoves) {
    auto* button = new QToolButton(bar);
    button->setObjectName(QString::fromStdString(c.description.name) + QLatin1Char('.') +
                          QLatin1String(m.name));
    button->setIcon(MoveIcon(m.move, ink));
    button->setIconSize(QSize(side / 2, side / 2));
    button->setToolTip(QLatin1String(m.tip));
    button->setAccessibleName(QLatin1String(m.tip));
    button->setFixedSize(std::min(side, Px(c.description.width) / 6), side);
    // Previous and next repeat while held, as moving through a table by mouse expects.
    button->setAutoRepeat(m.move == DataMove::kPrevious || m.move == DataMove::kNext);
    button->setFocusPolicy(c.description.tab_index >= 0 ? Qt::TabFocus : Qt::NoFocus);
    const DataMove move = m.move;
    connect(button, &QAbstractButton::clicked, this, [this, index, move] {
      state_.Data(index, move);
      AfterEvent();
    });
    parts.buttons.push_back(button);
  }
  layout->addWidget(parts.buttons[0]);
  layout->addWidget(parts.buttons[1]);
  layout->addWidget(parts.caption, 1);
  layout->addWidget(parts.buttons[2]);
  layout->addWidget(parts.buttons[3]);
  data_bars_[index] = parts;
  return bar;
}

void QtWindow::FitFont() {
  // The layouts were drawn for a smaller system font than most desktops use today: at the
  // desktop's own size the captions of the narrow option buttons are cut off. The window takes
  // the largest size, from the desktop's down to a readable floor, at which every caption fits.
  constexpr double kSmallestPoints = 7.0;
  QFont shrunk = font();
  const double desktop = shrunk.pointSizeF() > 0 ? shrunk.pointSizeF() : 9.0;
  for (double points = desktop; points >= kSmallestPoints; points -= 0.5) {
    shrunk.setPointSizeF(points);
    setFont(shrunk);
    if (CaptionsFit()) return;
  }
}

bool QtWindow::CaptionsFit() const {
  for (std::size_t i = 0; i < widgets_.size(); ++i) {
    const ControlState& c = state_.ControlAt(i);
    const QWidget* w = widgets_[i];
    const QFontMetrics metrics(w->font());
    const int text = metrics.horizontalAdvance(PlainCaption(c.caption));
    switch (c.description.kind) {
      case ControlKind::kOptionButton:
        if (w->sizeHint().width() > w->width()) return false;
        break;
      case ControlKind::kCommandButton:
        if (text + 2 * w->style()->pixelMetric(QStyle::PM_ButtonMargin) > w->width()) {
          return false;
        }
        break;
      case ControlKind::kFrame:
        if (text + metrics.averageCharWidth() * 2 > w->width()) return false;
        break;
      case ControlKind::kData: {
        int buttons = 0;
        for (const QToolButton* b : data_bars_.at(i).buttons) buttons += b->width();
        if (text + buttons + 4 > w->width()) return false;
        break;
      }
    }
  }
  return true;
}

void QtWindow::SetTabOrder() {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < state_.ControlCount(); ++i) {
    const ControlDescription& c = state_.ControlAt(i).description;
    if (c.kind == ControlKind::kFrame) continue;  // frames never take the focus
    if (c.tab_index < 0) {
      widgets_[i]->setFocusPolicy(Qt::NoFocus);
      continue;
    }
    order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return state_.ControlAt(a).description.tab_index < state_.ControlAt(b).description.tab_index;
  });
  tab_chain_.clear();
  for (const std::size_t i : order) {
    const auto bar = data_bars_.find(i);
    if (bar != data_bars_.end()) {
      for (QToolButton* b : bar->second.buttons) tab_chain_.push_back(b);
    } else {
      tab_chain_.push_back(widgets_[i]);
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
  if (!index || *index >= widgets_.size()) return nullptr;
  return widgets_[*index];
}

std::vector<QToolButton*> QtWindow::DataButtons(std::string_view name) const {
  const auto index = state_.Find(name);
  if (!index) return {};
  const auto bar = data_bars_.find(*index);
  if (bar == data_bars_.end()) return {};
  return bar->second.buttons;
}

void QtWindow::TitleChanged() { ShowWindowTitle(*this, state_.Title()); }

void QtWindow::ControlChanged(std::size_t index) {
  if (index >= widgets_.size() || widgets_[index] == nullptr) return;
  const ControlState& c = state_.ControlAt(index);
  const QString caption = QString::fromStdString(c.caption);
  switch (c.description.kind) {
    case ControlKind::kFrame:
      static_cast<QGroupBox*>(widgets_[index])->setTitle(caption);
      break;
    case ControlKind::kOptionButton:
      static_cast<QRadioButton*>(widgets_[index])->setText(caption);
      SyncOption(index);
      break;
    case ControlKind::kCommandButton:
      static_cast<QPushButton*>(widgets_[index])->setText(caption);
      break;
    case ControlKind::kData:
      data_bars_[index].caption->setText(PlainCaption(c.caption));
      break;
  }
}

void QtWindow::SyncOption(std::size_t index) {
  auto* button = static_cast<QRadioButton*>(widgets_[index]);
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
  if (event->type() != QEvent::Shortcut) return QWidget::eventFilter(watched, event);
  // Qt turns the '&' of a caption into a mnemonic shortcut and would press the button itself,
  // 100 ms later and outside the run time. The key goes to the state instead, once, and the
  // state decides which control it belongs to.
  const auto* shortcut = static_cast<QShortcutEvent*>(event);
  if (shortcut->key().isEmpty()) return true;
  const char32_t key = static_cast<char32_t>(shortcut->key()[0].key());
  const QString letter = QString::fromUcs4(&key, 1).toLower();
  const char32_t folded = letter.isEmpty() ? key : letter.toUcs4().value(0, key);

  auto* widget = qobject_cast<QWidget*>(watched);
  const auto index = std::find(widgets_.begin(), widgets_.end(), widget) - widgets_.begin();
  const bool frame = widget != nullptr && static_cast<std::size_t>(index) < widgets_.size() &&
                     state_.ControlAt(static_cast<std::size_t>(index)).description.kind ==
                         ControlKind::kFrame;
  if (frame) {
    FocusAfterFrame(static_cast<std::size_t>(index));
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
    const auto i = std::find(widgets_.begin(), widgets_.end(), w) - widgets_.begin();
    int tab = -1;
    if (static_cast<std::size_t>(i) < widgets_.size()) {
      tab = state_.ControlAt(static_cast<std::size_t>(i)).description.tab_index;
    } else {
      for (const auto& [bar_index, bar] : data_bars_) {
        if (std::find(bar.buttons.begin(), bar.buttons.end(), w) != bar.buttons.end()) {
          tab = state_.ControlAt(bar_index).description.tab_index;
        }
      }
    }
    if (tab > frame_tab) {
      // In an option group the focus lands on the selected button, not merely the first.
      if (auto* radio = qobject_cast<QRadioButton*>(w); radio != nullptr && radio->group()) {
        if (QAbstractButton* checked = radio->group()->checkedButton()) w = checked;
      }
      w->setFocus(Qt::ShortcutFocusReason);
      return;
    }
  }
}

}  // namespace parvex::forms::detail
