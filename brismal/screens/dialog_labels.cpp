/*
 * Makes labels whose object name, read as Latin-1, lets a style sheet select them; the wrapping
 * variant builds on the plain one.
 */
#include "brismal/screens/dialog_labels.h"

#include <QLabel>

namespace brismal {

QLabel* namedLabel(const QString& text, const char* name, QWidget* parent) {
    auto* made = new QLabel(text, parent);
    made->setObjectName(QString::fromLatin1(name));
    return made;
}

QLabel* wrappedLabel(const QString& text, const char* name, QWidget* parent) {
    QLabel* made = namedLabel(text, name, parent);
    made->setWordWrap(true);
    return made;
}

} // namespace brismal
