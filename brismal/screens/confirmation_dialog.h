#pragma once

#include "platform/async/completion.h"

#include <QString>

class QWidget;

namespace brismal {

struct ConfirmationTexts {
    QString title;
    QString text;
    QString no;
    QString yes;
};

// Asks a question in a modal dialog over `parent`, without a loop of its own: the future gives
// true only when the "yes" button (object name "confirm-yes") is pressed; "no" ("confirm-no"),
// escape, closing it or its parent going away give false.
platform::Future<bool> askConfirmation(QWidget* parent, const ConfirmationTexts& texts);

} // namespace brismal
