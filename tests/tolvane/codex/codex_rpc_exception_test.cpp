/*
 * Checks how failures of the Codex client are classified: which codes count as rejected, what can
 * be read back from a captured exception, and which errors or JSON values mean exhausted resources
 * or a failed login. Several tests walk a table of inputs and expected answers, naming the row in
 * the assertion so that a failing one can be told from the others. The functions under test take
 * an exception pointer or a parsed JSON value, so no process is started here.
 */
#include "platform/process.h"
#include "tolvane/codex/codex_rpc_exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

using namespace tolvane::codex;
namespace json = platform::json;

TEST(CodexRpcException, EveryCodeCarriesItsRejectedFlag) {
    // The exception is built from the code alone, so this table pins the default flag:
    // requestTooLarge gives true, rpcTimeout gives false.
    const std::pair<std::string_view, bool> table[] = {
        {codes::closed, false},           {codes::disconnected, false},
        {codes::unavailable, false},      {codes::rpcTimeout, false},
        {codes::reconnectFailed, false},  {codes::processOwnershipFailed, false},
        {codes::requestTooLarge, true},   {codes::methodNotAllowed, true},
        {codes::methodUnavailable, true}, {codes::authRequired, true},
        {codes::resourceExhausted, true}, {codes::requestRejected, true},
        {codes::invalidCatalog, false},   {codes::catalogTooLarge, false},
        {codes::invalidCursor, false},
    };
    for (auto [code, rejected] : table) {
        CodexRpcException failure{std::string(code)};
        EXPECT_EQ(failure.code(), code);
        EXPECT_EQ(failure.rejected(), rejected) << code;
    }
}

TEST(CodexFailure, ReadsCodeAndFlagOfCodexFailuresOnly) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::optional<std::string> code;
        // Compared only when a code is expected; in the other rows it has no effect.
        bool rejected;
    };
    // An explicit flag beats the default: resourceExhausted is true in the table above but false
    // here, because false is passed. The "codex_closed" rows show that the exception's type
    // decides, not the text it carries.
    const Case cases[] = {
        {"none", nullptr, std::nullopt, false},
        {"default flag",
         std::make_exception_ptr(CodexRpcException(std::string(codes::authRequired))),
         std::string(codes::authRequired), true},
        {"explicit flag",
         std::make_exception_ptr(CodexRpcException(std::string(codes::resourceExhausted), false)),
         std::string(codes::resourceExhausted), false},
        {"other coded error", std::make_exception_ptr(platform::CodedError("codex_closed")),
         std::nullopt, false},
        {"plain exception", std::make_exception_ptr(std::runtime_error("codex_closed")),
         std::nullopt, false},
        {"not an exception", std::make_exception_ptr(42), std::nullopt, false},
    };
    for (const Case& c : cases) {
        const std::optional<CodexFailure> failure = codexFailure(c.error);
        // Stops the test on a mismatch, so that *c.code below is read only when it holds a value.
        ASSERT_EQ(failure.has_value(), c.code.has_value()) << c.name;
        if (failure) {
            EXPECT_EQ(failure->code, *c.code) << c.name;
            EXPECT_EQ(failure->rejected, c.rejected) << c.name;
        }
    }
}

TEST(IsCodexResourceExhausted, RecognisesExhaustionInErrorsTextAndNestedValues) {
    // Takes each error by its own type, because make_exception_ptr copies the static type of its
    // argument and a base-class parameter would slice the error.
    auto error = [](auto value) { return std::make_exception_ptr(value); };
    EXPECT_TRUE(isCodexResourceExhausted(error(CodexRpcException("codex_resource_exhausted"))));
    EXPECT_FALSE(isCodexResourceExhausted(error(CodexRpcException("codex_disconnected"))));
    EXPECT_TRUE(isCodexResourceExhausted(error(platform::ProcessStartError(EMFILE, "start"))));
    EXPECT_TRUE(isCodexResourceExhausted(error(platform::SystemError(ENFILE, "open"))));
    EXPECT_FALSE(isCodexResourceExhausted(error(platform::SystemError(ENOENT, "open"))));
    EXPECT_TRUE(isCodexResourceExhausted(error(std::filesystem::filesystem_error(
        "list", std::error_code(EMFILE, std::generic_category())))));
    EXPECT_FALSE(isCodexResourceExhausted(error(std::runtime_error("too many open files"))))
        << "an arbitrary exception is not text";
    EXPECT_FALSE(isCodexResourceExhausted(std::exception_ptr()));

    struct Case {
        const char* value;
        bool exhausted;
    };
    // The marker must not be part of a longer word or number: "os error 23" counts, "xemfile" and
    // "os error 230" do not. A bare 24 is no match, and in an object the key matters: "EMFILE" is
    // ignored under "data".
    const Case values[] = {
        {R"("Too many open files")", true},
        {R"("spawn EMFILE")", true},
        {R"("xemfile")", false},
        {R"("failed: os error 23")", true},
        {R"("os error 230")", false},
        {R"(24)", false},
        {R"({"code":24})", false},
        {R"({"error":{"cause":{"message":"ENFILE"}}})", true},
        {R"({"data":"EMFILE"})", false},
        {R"({"aggregatedOutput":"emfile","message":"fine"})", true},
        {R"([1,2,"x","EMFILE"])", true},
    };
    for (const auto& c : values)
        EXPECT_EQ(isCodexResourceExhausted(platform::parseJson(c.value)), c.exhausted) << c.value;
}

TEST(IsCodexResourceExhausted, ExaminesAtMostSixtyFourValues) {
    // The fillers 0 to 61 include 23 and 24, yet numbers do not match, so they only use up places
    // in the count.
    json::array list;
    for (int i = 0; i < 62; ++i)
        list.emplace_back(i);
    list.emplace_back("EMFILE"); // the 63rd item: the list itself plus 63 items is 64 values
    EXPECT_TRUE(isCodexResourceExhausted(json::value(list)));
    list.insert(list.begin(), 0);
    EXPECT_FALSE(isCodexResourceExhausted(json::value(list))) << "the 64th item is never added";

    // The limit holds for depth too: 70 wrappers come before the object with the message, more
    // than the 64 values examined.
    json::value nested = json::object{{"message", "EMFILE"}};
    for (int i = 0; i < 70; ++i)
        nested = json::object{{"cause", nested}};
    EXPECT_FALSE(isCodexResourceExhausted(nested));
}

TEST(IsCodexAuthenticationFailure, CodesAndMessages) {
    // Case is ignored and text may follow the phrase. The last row is a bare string, not an object
    // with a message, and does not count.
    const std::pair<const char*, bool> table[] = {
        {R"({"code":401})", true},
        {R"({"code":403})", true},
        {R"({"code":402})", false},
        {R"({"message":"You are NOT LOGGED IN"})", true},
        {R"({"message":"Authentication failed: bad"})", true},
        {R"({"message":"invalid api key"})", true},
        {R"({"message":"login required."})", true},
        {R"({"message":"unauthorizedx"})", false},
        {R"("unauthorized")", false},
    };
    for (auto [value, expected] : table)
        EXPECT_EQ(isCodexAuthenticationFailure(platform::parseJson(value)), expected) << value;
}
