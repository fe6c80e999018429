#include "tests/tolvane/extensions/push/push_fixture.h"
#include "tests/tolvane/extensions/push/push_writer.h"

#include "testing/stored_writes/killed_writer.h"
#include "testing/stored_writes/private_tmpfs.h"
#include "testing/test_main/await.h"

#include <QDir>

#include <algorithm>
#include <set>

namespace push_test {
namespace {

using testing_support::await;

class PushRegistrationsKilledMidSave : public PushWorld {
protected:
    // The temporary files of saves: one between its creation and its rename.
    QStringList temporaryFiles() const {
        return QDir(dataFolder())
            .entryList({u".push-subscriptions-*.tmp"_s}, QDir::Files | QDir::Hidden);
    }

    // The generations a fresh store over the folder reads back, in the file's order, as the
    // sends it makes show them.
    std::vector<std::int64_t> readBack() {
        devices[writerClient] = writerDevice;
        std::vector<std::int64_t> sent;
        PushNotificationsOptions given;
        given.transport = [&sent](std::string operation,
                                  json::object body) -> QCoro::Task<json::object> {
            if (operation == "send")
                sent.push_back(writerGeneration(std::string(body.at("secret").as_string())));
            co_return json::object{{"status", "sent"}};
        };
        auto push = make(std::move(given));
        await(push->send("agent-1", "finished", "server-1"));
        await(push->close());
        return sent;
    }
};

TEST_F(PushRegistrationsKilledMidSave, KeepEveryAcknowledgedRegistration) {
    // Every registration acknowledged so far, and those found stored although killed unanswered.
    std::set<std::int64_t> acknowledged;
    std::set<QString> stale;
    std::int64_t next = 1;
    const int killedInside = testing_stored::runKillRounds({
        .program = QStringLiteral(PELVARO_PUSH_WRITER),
        .arguments =
            [&](int) {
                return QStringList{dataFolder(), QString::number(next)};
            },
        // Those of earlier kills stay, to be ignored by every later load.
        .inside =
            [&] {
                const QStringList now = temporaryFiles();
                return std::any_of(now.begin(), now.end(),
                                   [&](const QString& name) { return !stale.contains(name); });
            },
        .check =
            [&](int, const std::vector<QByteArray>& lines) {
                for (const QByteArray& line : lines)
                    acknowledged.insert(line.toLongLong());
                for (const QString& name : temporaryFiles())
                    stale.insert(name);
                // The file is whole: one JSON object of the stored form.
                json::object stored;
                ASSERT_NO_THROW(stored = file());
                EXPECT_EQ(stored.at("version"), 1);
                // Read back by the code, the temporary files of killed saves lying beside it.
                const std::vector<std::int64_t> found = readBack();
                ASSERT_FALSE(found.empty());
                EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
                EXPECT_EQ(stored.at("records").as_array().size(), found.size());
                const std::set<std::int64_t> foundSet(found.begin(), found.end());
                EXPECT_TRUE(std::includes(foundSet.begin(), foundSet.end(), acknowledged.begin(),
                                          acknowledged.end()));
                // Beyond those, only the one it was killed in just after its rename, which from
                // now on must stay too.
                const std::int64_t last = *acknowledged.rbegin();
                EXPECT_TRUE(found.size() == acknowledged.size() ||
                            (found.size() == acknowledged.size() + 1 && found.back() == last + 1))
                    << found.size() << " read, " << acknowledged.size() << " acknowledged";
                acknowledged.insert(foundSet.begin(), foundSet.end());
                next = found.back() + 1;
            },
    });
    EXPECT_GT(killedInside, 0);
}

// A save to a full disk answers "unavailable" and leaves the file as it was; once there is room
// the next registration is saved, with the one kept in memory. The disk is a small tmpfs of the
// writer's own (testing/stored_writes).
TEST_F(PushRegistrationsKilledMidSave, AFullDiskIsUnavailableAndKeepsTheFile) {
    const QStringList expected = {
        u"first: ready"_s, u"full: unavailable"_s,  u"after full: 1"_s,
        u"freed: ready"_s, u"after freed: 1 2 3"_s, u"names: push-subscriptions.json"_s,
    };
    EXPECT_EQ(testing_stored::fullDiskSteps(QStringLiteral(PELVARO_PUSH_WRITER), dataFolder()),
              expected);
}

} // namespace
} // namespace push_test
