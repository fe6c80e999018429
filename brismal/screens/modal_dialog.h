#pragma once

#include "platform/async/completion.h"

class QDialog;

namespace brismal {

// Opens `dialog` modally without a loop of its own and deletes it once closed; the future
// completes when it closes (or goes away with its parent).
platform::Future<void> openModal(QDialog* dialog);

} // namespace brismal
