// Answers a sequence of modal dialogs from the event loop, for Qt Tests of windows whose handlers
// open several dialogs in a row (an input box, then a message box).
//
// A modal dialog's exec() blocks the test, so the answers are armed before the action and run
// from a polling timer; each step acts on the first modal widget it has not handled yet (marked
// with a property, since a new dialog may reuse a freed one's address) and only records what it
// saw: the test checks afterwards. Scoped to one test step; it stops at its deadline.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace parvex::forms::testing {

struct SeenDialog {
  QString kind;  // "input" or "message"
  QString title;
  QString text;  // the prompt or the message text
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QFont font;  // the dialog's own
};

class DialogScript {
 public:
  // Each answer acts on one dialog, in order.
  using Answer = std::function<void(QWidget*)>;

  explicit DialogScript(std::vector<Answer> answers, int deadline_ms = 15000)
      : answers_(answers.begin(), answers.end()), deadline_ms_(deadline_ms) {
    deadline_.start();
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }

  const std::vector<SeenDialog>& Seen() const { return seen_; }
  bool Done() const { return answers_.empty(); }

  // Types text into an input box and presses OK.
  static Answer Type(const QString& text) {
    return [text](QWidget* w) {
      if (auto* box = qobject_cast<QInputDialog*>(w)) {
        box->setTextValue(text);
        box->accept();
      } else {
        w->close();
      }
    };
  }
  // Presses OK (message box) or Cancel (input box: the caller meant to dismiss it).
  static Answer Dismiss() {
    return [](QWidget* w) {
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        box->accept();
      } else if (auto* input = qobject_cast<QInputDialog*>(w)) {
        input->reject();
      } else {
        w->close();
      }
    };
  }

 private:
  void Poll() {
    if (answers_.empty() || deadline_.hasExpired(deadline_ms_)) {
      timer_.stop();
      return;
    }
    QWidget* w = QApplication::activeModalWidget();
    if (w == nullptr || w->property("parvexHandled").toBool()) return;
    w->setProperty("parvexHandled", true);
    SeenDialog seen;
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      seen = {"message", box->windowTitle(), box->text(), box->icon()};
    } else if (auto* input = qobject_cast<QInputDialog*>(w)) {
      seen = {"input", input->windowTitle(), input->labelText(), QMessageBox::NoIcon};
    }
    seen.font = w->font();
    seen_.push_back(seen);
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    answer(w);
  }

  std::deque<Answer> answers_;
  std::vector<SeenDialog> seen_;
  QTimer timer_;
  QElapsedTimer deadline_;
  int deadline_ms_;
};

}  // namespace parvex::forms::testing
