#pragma once

#include "platform/file_system.h"

namespace testing_support {

// The host's file system, every call passed on, for tests that change one call of it (the order
// of listings, a record of what was read). `listFolderFirst` keeps the base's reading through
// `listFolder`, so that a changed listing shows there too.
class HostFileSystemView : public platform::FileSystem {
public:
    platform::EntryType entryType(const QString& path) const override {
        return host().entryType(path);
    }
    platform::EntryType targetType(const QString& path) const override {
        return host().targetType(path);
    }
    QString canonicalPath(const QString& path) const override { return host().canonicalPath(path); }
    platform::FileTime modificationTime(const QString& path) const override {
        return host().modificationTime(path);
    }
    platform::FileStatus status(const QString& path) const override { return host().status(path); }
    std::vector<platform::FolderEntry> listFolder(const QString& path) const override {
        return host().listFolder(path);
    }
    std::unique_ptr<platform::OpenFile> openForReading(const QString& path) const override {
        return host().openForReading(path);
    }
    std::unique_ptr<platform::OpenFile> openWithoutLinks(const QString& path) const override {
        return host().openWithoutLinks(path);
    }
    std::unique_ptr<platform::OpenFolder>
    openFolderWithoutLinks(const QString& path) const override {
        return host().openFolderWithoutLinks(path);
    }

protected:
    static const platform::FileSystem& host() { return platform::hostFileSystem(); }
};

} // namespace testing_support
