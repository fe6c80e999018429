#pragma once

#include "platform/async/completion.h"

#include <QString>
#include <string_view>

class QDialog;

namespace brismal {

// Opens `dialog` modally without a loop of its own and deletes it once closed; the future
// completes when it closes (or goes away with its parent).
platform::Future<void> openModal(QDialog* dialog);

// UTF-8 text for a widget.
inline QString uiText(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

} // namespace brismal
