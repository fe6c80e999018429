/*
 * Tests how Codex's environment, an ordered list of name and value pairs, is read, overlaid and
 * given a search path joined from registry values and PATH. Names compare without regard to case
 * and may occur more than once, so order matters throughout. The resolver is asynchronous: the
 * tests await it and pass the registry reader and the separator in, which lets Windows rules be
 * tested on another system.
 */
#include "testing/test_main/await.h"
#include "tolvane/codex/codex_environment.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using testing_support::await;
using tolvane::codex::CodexEnvironment;
using tolvane::codex::environmentValue;
using tolvane::codex::overlayEnvironment;
using tolvane::codex::resolveCodexSearchEnvironment;

namespace {

// The reader holds its own copy of the list, so it doesn't depend on the caller's argument still
// existing when it is called.
CodexEnvironment resolve(const CodexEnvironment& environment, QStringList registry,
                         QChar separator = u';') {
    return await(resolveCodexSearchEnvironment(
        environment, [registry] { return registry; }, separator));
}

} // namespace

TEST(EnvironmentValue, IgnoresCaseLetsTheLastMatchWinAndSkipsEmptyValues) {
    const CodexEnvironment environment = {
        {u"Path"_s, u"first"_s}, {u"PATH"_s, u"second"_s}, {u"EMPTY"_s, QString()}};
    EXPECT_EQ(environmentValue(environment, u"path"_s), u"second"_s);
    // The same two entries in reverse order: position decides, and an exact match in spelling
    // gives no preference.
    EXPECT_EQ(environmentValue({{u"PATH"_s, u"second"_s}, {u"Path"_s, u"first"_s}}, u"PATH"_s),
              u"first"_s);
    EXPECT_EQ(environmentValue(environment, u"EMPTY"_s), std::nullopt);
    EXPECT_EQ(environmentValue(environment, u"MISSING"_s), std::nullopt);
    // An empty value met last hides an earlier one.
    EXPECT_EQ(environmentValue({{u"A"_s, u"x"_s}, {u"a"_s, QString()}}, u"A"_s), std::nullopt);
}

TEST(OverlayEnvironment, ReplacesInPlaceAndAppendsNewNames) {
    // PATH keeps its second place with the new value, and B, not there before, goes to the end.
    const CodexEnvironment result = overlayEnvironment({{u"A"_s, u"1"_s}, {u"PATH"_s, u"old"_s}},
                                                       {{u"PATH"_s, u"new"_s}, {u"B"_s, u"2"_s}});
    const CodexEnvironment expected = {{u"A"_s, u"1"_s}, {u"PATH"_s, u"new"_s}, {u"B"_s, u"2"_s}};
    EXPECT_EQ(result, expected);
}

TEST(ResolveCodexSearchEnvironment, JoinsRegistryValuesBeforeThePathWithoutRepeats) {
    const CodexEnvironment environment = {{u"SystemRoot"_s, u"C:\\Windows"_s},
                                          {u"Path"_s, u"C:\\Tools;;C:\\Windows\\system32"_s},
                                          {u"HOME"_s, u"h"_s}};
    // %SystemRoot% is expanded from the environment, while %UNKNOWN% and %USERPROFILE% have no
    // value there and stay as written. From the old Path, the empty part is dropped and so is
    // C:\Windows\system32, which the registry values already gave, so C:\Tools alone is added.
    const CodexEnvironment resolved =
        resolve(environment, {u"%SystemRoot%\\system32;%SystemRoot%;%UNKNOWN%\\bin"_s,
                              u"%USERPROFILE%\\bin; C:\\Spaced "_s});
    // Every PATH key goes; the rebuilt one comes last. Parts keep their spaces.
    const CodexEnvironment expected = {
        {u"SystemRoot"_s, u"C:\\Windows"_s},
        {u"HOME"_s, u"h"_s},
        {u"PATH"_s, u"C:\\Windows\\system32;C:\\Windows;%UNKNOWN%\\bin;%USERPROFILE%\\bin; "
                    u"C:\\Spaced ;C:\\Tools"_s}};
    EXPECT_EQ(resolved, expected);
}

TEST(ResolveCodexSearchEnvironment, KeepsTheEnvironmentWhenThereIsNothingToJoinOrANul) {
    const CodexEnvironment noPath = {{u"A"_s, u"1"_s}};
    // No empty PATH is added where there was none.
    EXPECT_EQ(resolve(noPath, {}), noPath);

    const CodexEnvironment withNul = {{u"Path"_s, u"C:\\a"_s}};
    // One NUL in a registry value leaves the whole environment as it was, down to the spelling of
    // "Path".
    EXPECT_EQ(resolve(withNul, {QStringLiteral("C:\\b") + QChar(0) + u"x"_s}), withNul);
}

TEST(ResolveCodexSearchEnvironment, WithoutRegistryValuesThePathStaysItself) {
    const CodexEnvironment environment = {{u"PATH"_s, u"/usr/bin:/bin::/usr/bin"_s}};
    // The path is still tidied: the empty part and the second /usr/bin go.
    const CodexEnvironment expected = {{u"PATH"_s, u"/usr/bin:/bin"_s}};
    EXPECT_EQ(resolve(environment, {}, u':'), expected);
    // This host has no registry: the default reader adds nothing.
    EXPECT_EQ(await(resolveCodexSearchEnvironment(environment)), expected);
}
