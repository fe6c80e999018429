/*
 * Opens a dialog without blocking and turns its end into a future: finished covers an ordinary
 * close, destroyed a deletion without one.
 */
#include "brismal/screens/modal_dialog.h"

#include <QDialog>

namespace brismal {

platform::Future<void> openModal(QDialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    platform::Completion<void> closed;
    QObject::connect(dialog, &QDialog::finished, dialog, [closed]() mutable { closed.complete(); });
    QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.complete(); });
    dialog->open();
    return closed.future();
}

} // namespace brismal
