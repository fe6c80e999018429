#pragma once

#include <QString>

namespace workspace_reads {

// The workspace file reads against their floors, printed; throws when a run fails.
void fileFigures(int runs, const QString& phonesProgram);

} // namespace workspace_reads
