/*
 * Checks that a pairing code, once made for an offer link, is stored and shown again until the
 * link changes or a replacement is asked for. The tests pass links to PairingPresentation and
 * compare the code it returns with the stored record, using read and write counts to tell a
 * remembered answer from a fresh load. Most run over an in-memory store whose reads can be held,
 * which makes overlapping calls and a destroyed owner repeatable. The last ones use the real
 * secure store, to cover a restart and a value the store itself rejects.
 */
#include "brismal/runtime/pairing_presentation.h"

#include "secure_store_fixture.h"

#include "brismal/runtime/secure_store.h"
#include "marquell/velmora_transport.h"
#include "platform/async/completion.h"

#include <memory>
#include <optional>
#include <vector>

using brismal::PairingPresentation;
using brismal::PairingRecordStorage;
using brismal_tests::awaitedFailure;
using marquell::PairingCode;
using testing_support::await;
using testing_support::spinFor;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

// Only the server id varies, so two links differ in nothing else, and the same id gives the same
// link each time.
std::string offerLink(const std::string& serverId) {
    return marquell::VelmoraOffer::formatLink("https://service.tarnhollow.com",
                                              {.serverId = serverId,
                                               .daemonPublicKey = std::string(32, '\x07'),
                                               .pairingToken = std::string(43, 'A'),
                                               .relayEndpoint = "relay.example.test:443"});
}

const std::string link = offerLink("desktop-1");
const std::string otherLink = offerLink("desktop-2");

// A record store in memory that counts its reads and writes; reads can be held at a gate.
class RecordStore {
public:
    // The callbacks keep a pointer to this store, so it must outlive the presentation and its
    // unfinished calls. Tests therefore declare the store first.
    PairingRecordStorage storage() {
        return {.read = [this] { return read(); },
                .write = [this](json::object record) { return write(std::move(record)); }};
    }

    // Empty until something is stored. Tests also set it directly to plant a record.
    std::optional<json::object> record;
    int reads = 0;
    int writes = 0;
    // Without a value, reads go straight through. With one, a read stops until the test completes
    // it, so it has to be set before the call under test.
    std::optional<platform::Completion<void>> gate;

private:
    QCoro::Task<std::optional<json::object>> read() {
        // Counted before the gate, so a test can see that a read has begun while it is still held.
        ++reads;
        if (gate) {
            auto opened = gate->future();
            co_await std::move(opened);
        }
        co_return std::optional<json::object>(record);
    }
    QCoro::Task<void> write(json::object written) {
        ++writes;
        record = std::move(written);
        co_return;
    }
};

// Checks the whole shape of the record, exactly `version` 1 and `code`, before returning the code.
// With no record it reports a failure and returns an empty string, so it never dereferences an
// empty optional.
std::string storedCode(const RecordStore& store) {
    EXPECT_TRUE(store.record);
    if (!store.record)
        return {};
    EXPECT_EQ(store.record->size(), 2u);
    EXPECT_EQ(platform::jsonInteger(*store.record, "version"), 1);
    const json::string* code = platform::jsonString(*store.record, "code");
    return code ? std::string(*code) : std::string();
}

TEST(PairingPresentation, TheSameLinkTwiceGivesOneCodeAndReadsTheStoreOnce) {
    RecordStore store;
    PairingPresentation presentation(store.storage());
    const std::string code = await(presentation.forOffer(link));
    EXPECT_TRUE(code.starts_with("quilmar-pair:v1:"));
    EXPECT_EQ(PairingCode::decode(code), link);
    EXPECT_EQ(storedCode(store), code);

    EXPECT_EQ(await(presentation.forOffer(link)), code);
    // The first call made the one read and the one write; the second was answered from memory.
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(store.writes, 1);
}

TEST(PairingPresentation, ReplaceForOfferStoresADifferentCodeForTheSameLink) {
    RecordStore store;
    PairingPresentation presentation(store.storage());
    const std::string first = await(presentation.forOffer(link));
    const std::string replaced = await(presentation.replaceForOffer(link));
    // Both codes open to the same link yet differ, so encoding a link again does not give the same
    // text. That is why the code has to be kept and cannot simply be computed again.
    EXPECT_NE(replaced, first);
    EXPECT_EQ(PairingCode::decode(replaced), link);
    EXPECT_EQ(storedCode(store), replaced);
    EXPECT_EQ(store.writes, 2);
    // The replacement is what the link shows from now on.
    EXPECT_EQ(await(presentation.forOffer(link)), replaced);
    // The only read belongs to the first call: a replacement does not load the old record, and its
    // result is remembered.
    EXPECT_EQ(store.reads, 1);
}

TEST(PairingPresentation, ALinkOtherThanTheRememberedOneReadsAgainAndWritesANewCode) {
    RecordStore store;
    PairingPresentation presentation(store.storage());
    const std::string first = await(presentation.forOffer(link));
    const std::string second = await(presentation.forOffer(otherLink));
    EXPECT_EQ(PairingCode::decode(second), otherLink);
    EXPECT_EQ(storedCode(store), second);
    // Only one link is remembered, so the other one causes a second read. The record found there
    // belongs to the first link, so it is overwritten.
    EXPECT_EQ(store.reads, 2);
    EXPECT_EQ(store.writes, 2);
}

TEST(PairingPresentation, TwoCallsAtOnceRunOneAfterTheOther) {
    RecordStore store;
    store.gate.emplace();
    PairingPresentation presentation(store.storage());
    // Sharing the result lets the test look at isDone() first and await the same call later.
    auto first = platform::share<std::string>(presentation.forOffer(link));
    auto second = platform::share<std::string>(presentation.forOffer(link));
    spinFor(20ms);
    // The second waits for the first's turn to end before it looks at anything.
    EXPECT_EQ(store.reads, 1);
    EXPECT_FALSE(first.isDone());
    EXPECT_FALSE(second.isDone());

    store.gate->complete();
    const std::string code = await(first);
    EXPECT_EQ(await(second), code);
    // The second call used what the first had remembered. Had they run side by side, each would
    // have read the empty store and could have written a different code.
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(store.writes, 1);
}

TEST(PairingPresentation, AStoredRecordOfAnotherFormatFailsEveryLoadAndStays) {
    const std::string valid = PairingCode::encode(link);
    // Each record is wrong in one respect: the version is another number, missing, a string or a
    // fraction, or the code is missing, not a string, under another prefix, or a bare link. The
    // prefix `quilmar-pair:v1:` has 16 characters, so substr(16) keeps the body and only the
    // prefix changes.
    const std::vector<json::object> records = {
        {{"version", 2}, {"code", valid}},
        {{"code", valid}},
        {{"version", "1"}, {"code", valid}},
        {{"version", 1.5}, {"code", valid}},
        {{"version", 1}},
        {{"version", 1}, {"code", 5}},
        {{"version", 1}, {"code", "quilmar-pair:v2:" + valid.substr(16)}},
        {{"version", 1}, {"code", link}},
    };
    for (const json::object& bad : records) {
        SCOPED_TRACE(platform::dumpJson(bad));
        RecordStore store;
        store.record = bad;
        PairingPresentation presentation(store.storage());
        EXPECT_EQ(awaitedFailure(presentation.forOffer(link)), "invalid_pairing_presentation");
        // The second call must fail as well: a failure is not remembered as an answer, and the bad
        // record is not quietly replaced.
        EXPECT_EQ(awaitedFailure(presentation.forOffer(link)), "invalid_pairing_presentation");
        EXPECT_EQ(store.record, bad);
        EXPECT_EQ(store.writes, 0);

        // The chain goes on after failures, and a refresh replaces the record.
        const std::string code = await(presentation.replaceForOffer(link));
        // A replacement succeeds because it does not depend on what was stored before.
        EXPECT_EQ(storedCode(store), code);
        EXPECT_EQ(await(presentation.forOffer(link)), code);
    }
}

TEST(PairingPresentation, AStoredCodeThatDoesNotOpenFails) {
    RecordStore store;
    std::string broken = PairingCode::encode(link);
    // Swapping the last character always changes the code and leaves its prefix intact. The record
    // therefore passes the format check and fails only when the code is opened, with a different
    // error.
    broken.back() = broken.back() == 'A' ? 'B' : 'A';
    store.record = json::object{{"version", 1}, {"code", broken}};
    PairingPresentation presentation(store.storage());
    EXPECT_EQ(awaitedFailure(presentation.forOffer(link)), "invalid_velmora_offer");
    EXPECT_EQ(store.writes, 0);
}

TEST(PairingPresentation, AnInvalidLinkFailsWithoutWriting) {
    RecordStore store;
    PairingPresentation presentation(store.storage());
    EXPECT_EQ(awaitedFailure(presentation.forOffer("https://service.tarnhollow.com/#offer=e30")),
              "invalid_velmora_offer");
    // Replacing skips the stored record but not the check of the link, so a bad link cannot
    // overwrite a good code.
    EXPECT_EQ(awaitedFailure(presentation.replaceForOffer("not a link")), "invalid_velmora_offer");
    EXPECT_EQ(store.writes, 0);
}

TEST(PairingPresentation, AFailedWriteRemembersNothing) {
    RecordStore store;
    // Counts down in the write callback: 1 > 0 throws on the first write, 0 > 0 lets the second
    // through.
    int failures = 1;
    PairingRecordStorage storage = store.storage();
    PairingRecordStorage failingOnce{
        .read = storage.read,
        .write = [&failures, write = storage.write](json::object record) -> QCoro::Task<void> {
            if (failures-- > 0)
                throw platform::CodedError("disk_full");
            return write(std::move(record));
        }};
    PairingPresentation presentation(std::move(failingOnce));
    EXPECT_EQ(awaitedFailure(presentation.forOffer(link)), "disk_full");
    const std::string code = await(presentation.forOffer(link));
    EXPECT_EQ(storedCode(store), code);
    // The second read shows that the code whose write failed was not remembered; otherwise the
    // link would show a code that a restart loses.
    EXPECT_EQ(store.reads, 2);
}

TEST(PairingPresentation, ACallWhoseOwnerIsGoneFailsClosed) {
    RecordStore store;
    store.gate.emplace();
    // Held by pointer so that it can be destroyed while its call is still waiting at the gate.
    auto presentation = std::make_unique<PairingPresentation>(store.storage());
    auto pending = platform::share<std::string>(presentation->forOffer(link));
    spinFor(5ms);
    // The owner has to go before the gate opens, so the call resumes with no presentation left. It
    // must then fail and not write.
    presentation.reset();
    store.gate->complete();
    EXPECT_EQ(testing_support::failureCode([&] { await(pending); }), "pairing_presentation_closed");
    EXPECT_EQ(store.writes, 0);
}

// Over the real store, as the runtime wires it: read strictly, written under one key.
class StoredPairingPresentation : public brismal_tests::SecureStoreFixture {
protected:
    // The tests below also use this key directly, to read the record back and to plant a broken
    // one.
    static constexpr const char* key = "brismal_vesk_identity_v2_pairing_presentation_v1";

    PairingRecordStorage storage() {
        return {.read = [this] { return store().read(key, brismal::RecordCheck::strict); },
                .write =
                    [this](json::object record) {
                        // Counted here, when the presentation asks for a write, to tell a reused
                        // code from a new one.
                        ++writes;
                        return store().write(key, record);
                    }};
    }

    int writes = 0;
};

TEST_F(StoredPairingPresentation, ARestartKeepsTheCodeUntilTheLinkChanges) {
    // The lambda's scope destroys the first presentation before the second is made, so the code
    // can only come from the store.
    const std::string code = [&] {
        PairingPresentation beforeRestart(storage());
        return await(beforeRestart.forOffer(link));
    }();
    ASSERT_EQ(writes, 1);

    PairingPresentation afterRestart(storage());
    EXPECT_EQ(await(afterRestart.forOffer(link)), code);
    // Still the one write from before the restart: the stored code was loaded, not made again.
    EXPECT_EQ(writes, 1);

    const std::string changed = await(afterRestart.forOffer(otherLink));
    EXPECT_EQ(writes, 2);
    EXPECT_NE(changed, code);
    EXPECT_EQ(PairingCode::decode(changed), otherLink);
    const auto record = await(store().read(key, brismal::RecordCheck::strict));
    EXPECT_EQ(record, (json::object{{"version", 1}, {"code", changed}}));
}

TEST_F(StoredPairingPresentation, AStoredValueThatIsNoObjectFailsTheStrictRead) {
    // The value is valid JSON but an array, where the strict read wants an object.
    json::object file{{key, "[]"}};
    writeSealedStore(platform::dumpJson(file));
    PairingPresentation presentation(storage());
    // This error comes from the store's read, before the presentation can check the version and
    // code.
    EXPECT_EQ(awaitedFailure(presentation.forOffer(link)), "invalid_secure_record");
    EXPECT_EQ(writes, 0);
}

} // namespace
