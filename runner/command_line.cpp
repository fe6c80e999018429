/*
 * Converts raw program arguments to UTF-8 strings and looks among them for the hidden-start
 * switch.
 */
#include "runner/command_line.h"

#include <QStringDecoder>

#include <algorithm>

namespace runner {

std::vector<std::string> entryArguments(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int index = 1; index < argc; ++index) {
        const QByteArrayView bytes(argv[index]);
        // A new decoder for each argument, so that an error in one does not mark the next.
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString decoded = decoder.decode(bytes);
        // The empty text keeps later arguments in their positions.
        arguments.push_back(decoder.hasError() ? std::string() : decoded.toStdString());
    }
    return arguments;
}

bool startedHidden(const std::vector<std::string>& arguments) {
    return std::ranges::find(arguments, std::string_view("--hidden")) != arguments.end();
}

} // namespace runner
