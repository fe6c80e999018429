#pragma once

#include "platform/async/shared_task.h"
#include "platform/json.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::extensions::images {

// A thread that its readers share and only look at.
using SharedThread = std::shared_ptr<const platform::json::object>;

// Reads the agent's whole Codex thread ({turns: [{items: [...]}]}).
using ThreadLoader = std::function<QCoro::Task<SharedThread>()>;

// What source checks know of one agent: its workspace folder and, once loaded, its thread.
class ImageContext {
public:
    ImageContext(QString workspace, platform::json::object thread, ThreadLoader loader = {});
    ImageContext(QString workspace, SharedThread thread);

    const QString& workspace() const { return m_workspace; }
    const platform::json::object& thread() const { return *m_thread; }

    // This context with the thread loaded: itself without a loader, otherwise a context made on
    // first use from the loader's thread, shared by later calls (a failed load stays failed).
    QCoro::Task<std::shared_ptr<const ImageContext>> referenceContext();

    // codexThreadImageSources and codexThreadViewedImageSources of the thread.
    std::vector<std::string> imageSources() const;
    std::vector<std::string> viewedImageSources() const;

private:
    QString m_workspace;
    SharedThread m_thread;
    ThreadLoader m_loader;
    std::shared_ptr<platform::Memo<std::shared_ptr<const ImageContext>>> m_loaded;
};

// Every image source a thread names, item by item: the images of agent messages' Markdown, the
// paths of viewed images, and the saved paths, inline data and result paths and URLs of
// generated images.
std::vector<std::string> codexThreadImageSources(const platform::json::object& thread);

// The paths of the images the thread viewed.
std::vector<std::string> codexThreadViewedImageSources(const platform::json::object& thread);

} // namespace tolvane::extensions::images
