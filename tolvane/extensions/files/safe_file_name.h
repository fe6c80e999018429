#pragma once

#include <QString>

namespace tolvane::extensions::files {

// A name that can be created as one Windows file below a folder of the program's choosing, made
// from a name a phone sent: only its last component; control characters and the characters
// Windows forbids become "_"; no surrounding white space; "upload" for an empty, "." or ".."
// name; "_" before a device name (CON, aux.txt, LPT3.tar.gz, COM², CONIN$); a trailing run of
// dots and spaces becomes one "_"; at most 255 bytes of UTF-8, cut by whole code points before
// the extension, which is kept when shorter than 255 bytes. The result never ends in "." or " "
// and is never a device name, also after the cut.
QString safeFileName(const QString& name);

} // namespace tolvane::extensions::files
