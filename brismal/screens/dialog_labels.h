#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace brismal {

// A label the dialog's style sheet picks out by its object name.
QLabel* namedLabel(const QString& text, const char* name, QWidget* parent);

// The same, wrapping its text at the width the dialog gives it.
QLabel* wrappedLabel(const QString& text, const char* name, QWidget* parent);

} // namespace brismal
