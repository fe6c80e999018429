/*
 * Builds a frameless question dialog and turns the way it ends into one boolean future, which the
 * caller gets at once because open() does not block. Both buttons go through accept or reject, so
 * the finished signal carries the answer. The dialog deletes itself on close, and its destroyed
 * signal supplies false when it goes away without finishing.
 */
#include "brismal/screens/confirmation_dialog.h"

#include "brismal/screens/app_theme.h"
#include "brismal/screens/dialog_labels.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace brismal {

platform::Future<bool> askConfirmation(QWidget* parent, const ConfirmationTexts& texts) {
    auto* dialog = new QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint);
    dialog->setObjectName(QStringLiteral("confirmation"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(texts.title);
    dialog->setStyleSheet(
        lineButtons() +
        QStringLiteral("#confirmation { background: white; border: 1px solid #E3E3E3; }"
                       "#confirm-title { font-size: 16px; font-weight: 600; }"));

    QLabel* title = namedLabel(texts.title, "confirm-title", dialog);
    QLabel* text = wrappedLabel(texts.text, "confirm-text", dialog);
    auto* no = new QPushButton(texts.no);
    no->setObjectName(QStringLiteral("confirm-no"));
    no->setProperty("role", QStringLiteral("text"));
    auto* yes = new QPushButton(texts.yes);
    yes->setObjectName(QStringLiteral("confirm-yes"));
    yes->setProperty("role", QStringLiteral("filled"));
    yes->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(no);
    buttons->addWidget(yes);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    column->addWidget(title);
    column->addWidget(text);
    column->addLayout(buttons);
    dialog->setFixedWidth(360);

    platform::Completion<bool> answer;
    QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(no, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(dialog, &QDialog::finished, dialog, [answer](int result) mutable {
        answer.complete(result == QDialog::Accepted);
    });
    // This also runs after a normal finish, since closing deletes the dialog, so a pressed "yes"
    // is followed by a second complete() with false. The code relies on the first completion being
    // the one that counts.
    QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
    dialog->open();
    return answer.future();
}

} // namespace brismal
