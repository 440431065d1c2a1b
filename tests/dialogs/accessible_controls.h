#pragma once
// What assistive technology sees of a window: every control Tab can reach, by accessible name and role.
#include <QAccessible>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <ostream>
#include <utility>
#include <vector>

// Readable QStrings in gtest's failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace corvala::testing {

using Control = std::pair<QString, QAccessible::Role>;

inline std::vector<Control> focusable_controls(QWidget* window) {
  std::vector<Control> controls;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    // Popups such as the combo box's list are windows of their own, reached through their control.
    if (!(widget->focusPolicy() & Qt::TabFocus) || widget->isHidden() || widget->window() != window) continue;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    QString name = accessible ? accessible->text(QAccessible::Name) : QString();
    // An unnamed control shows up in a failure by its class.
    if (name.isEmpty()) name = QStringLiteral("<unnamed %1>").arg(QString::fromLatin1(widget->metaObject()->className()));
    controls.emplace_back(name, accessible ? accessible->role() : QAccessible::NoRole);
  }
  std::sort(controls.begin(), controls.end());
  return controls;
}

inline std::vector<Control> sorted(std::vector<Control> controls) {
  std::sort(controls.begin(), controls.end());
  return controls;
}

// A name a screen reader can say: no emoji or other symbol characters ("🔔", "ⓘ").
inline bool speakable(const QString& name) {
  if (name.trimmed().isEmpty()) return false;
  for (const char32_t c : name.toUcs4())
    if (QChar::category(c) == QChar::Symbol_Other) return false;
  return true;
}

}  // namespace corvala::testing
