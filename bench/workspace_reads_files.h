#pragma once

#include "testing/desktop/desktop_harness.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>

namespace workspace_reads {

// The workspace file reads against their floors, printed; throws when a run fails.
void fileFigures(int runs, const QString& phonesProgram);

// The runtime as the program composes it, with its data in `data`, on the relay at `relay`, over
// a fake Codex whose catalog names `workspace`, which is registered.
QCoro::Task<std::shared_ptr<testing_desktop::DesktopHarness>> startDesktop(QString data, QUrl relay,
                                                                           QString workspace);

} // namespace workspace_reads
