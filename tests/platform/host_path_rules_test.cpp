#include "platform/path_rules.h"

#include "tests/tolvane/extensions/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace platform;

namespace {

// A root folder beside an outside one, with links that leave the root and links that stay in it:
//   root/a/b/            root/secret.txt "inside"     root/a/f.txt
//   root/out   -> outside/deep                        outside/secret.txt "outside"
//   root/deep  -> root/a/b                            outside/root-alias -> root
//   root/file-link -> outside/secret.txt
class HostPathRulesOnRealFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        top = QDir(m_dir.path()).canonicalPath();
        ASSERT_TRUE(QDir().mkpath(at(u"root/a/b"_s)));
        ASSERT_TRUE(QDir().mkpath(at(u"outside/deep"_s)));
        write(u"root/secret.txt"_s, "inside");
        write(u"root/a/f.txt"_s, "f");
        write(u"outside/secret.txt"_s, "outside");
        ASSERT_TRUE(QFile::link(at(u"outside/deep"_s), at(u"root/out"_s)));
        ASSERT_TRUE(QFile::link(u"a/b"_s, at(u"root/deep"_s)));
        ASSERT_TRUE(QFile::link(at(u"root"_s), at(u"outside/root-alias"_s)));
        ASSERT_TRUE(QFile::link(at(u"outside/secret.txt"_s), at(u"root/file-link"_s)));
    }

    QString at(const QString& relative) const { return top + u'/' + relative; }

    void write(const QString& relative, const QByteArray& content) const {
        QFile f(at(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    QTemporaryDir m_dir;
    QString top;
};

struct SpellingCase {
    QString path;   // below the temporary folder
    QString opened; // where the system goes for it, below the temporary folder
};

TEST_F(HostPathRulesOnRealFiles, ApplyDotDotWhereTheSystemDoesAfterTheLinksBeforeIt) {
    const SpellingCase cases[] = {
        // ".." leaves the folder a link reached, not the link's own folder.
        {u"root/out/../secret.txt"_s, u"outside/secret.txt"_s},
        {u"root/out/./../new.txt"_s, u"outside/new.txt"_s}, // a file still to be created
        {u"root/deep/../f.txt"_s, u"root/a/f.txt"_s},       // a link that stays inside
        {u"root/deep/../../secret.txt"_s, u"root/secret.txt"_s},
        {u"outside/root-alias/../secret.txt"_s, u"secret.txt"_s},
        // Real folders and missing ones: ".." undoes the name before it.
        {u"root/a/../secret.txt"_s, u"root/secret.txt"_s},
        {u"root/a/b/../../a/f.txt"_s, u"root/a/f.txt"_s},
        {u"root/missing/../secret.txt"_s, u"root/secret.txt"_s},
        {u"root/out/missing/../../x"_s, u"outside/x"_s},
    };
    const PathRules& host = hostPathRules();
    for (const SpellingCase& c : cases) {
        EXPECT_EQ(host.absolute(at(c.path)), at(c.opened)) << c.path.toStdString();
        EXPECT_EQ(pathKey(at(c.path)), at(c.opened)) << c.path.toStdString();
    }
    // A spelling through a link keeps that spelling wherever ".." undoes a real folder.
    EXPECT_EQ(pathKey(at(u"outside/root-alias/a/../secret.txt"_s)),
              at(u"outside/root-alias/secret.txt"_s));
    // A file link is judged by what it names, as the system would if it could walk through it.
    EXPECT_EQ(pathKey(at(u"root/file-link/../x"_s)), at(u"outside/x"_s));
    EXPECT_EQ(pathKey(u"/.."_s + at(u"root/secret.txt"_s)), at(u"root/secret.txt"_s));
}

TEST_F(HostPathRulesOnRealFiles, ContainmentJudgesWhereTheSystemGoes) {
    const QString root = at(u"root"_s);
    struct Case {
        QString target; // below the temporary folder
        bool within;
    };
    const Case cases[] = {
        {u"root/out/../secret.txt"_s, false},
        {u"root/out/../new.txt"_s, false},
        {u"root/deep/../f.txt"_s, true},
        {u"root/deep/../../secret.txt"_s, true},
        {u"root/deep/../../../outside/secret.txt"_s, false},
        {u"root/a/../secret.txt"_s, true},
        {u"root/../outside/secret.txt"_s, false},
        {u"outside/root-alias/../root/secret.txt"_s, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withinPath(root, at(c.target)), c.within) << c.target.toStdString();
    EXPECT_FALSE(samePath(at(u"root/out/../secret.txt"_s), at(u"root/secret.txt"_s)));
    EXPECT_TRUE(samePath(at(u"root/deep/../f.txt"_s), at(u"root/a/f.txt"_s)));
    EXPECT_EQ(pathInsideRoot(root, at(u"root/deep/../f.txt"_s)), at(u"root/a/f.txt"_s));
}

TEST_F(HostPathRulesOnRealFiles, JoinAppliesDotDotOfTheRelativePathTheSameWay) {
    const PathRules& host = hostPathRules();
    const QString root = at(u"root"_s);
    const SpellingCase cases[] = {
        {u"../secret.txt"_s, u"secret.txt"_s},
        {u"out/../secret.txt"_s, u"outside/secret.txt"_s},
        {u"deep/../f.txt"_s, u"root/a/f.txt"_s},
        {u"a/./b/"_s, u"root/a/b"_s},
    };
    for (const SpellingCase& c : cases)
        EXPECT_EQ(host.join(root, c.path), at(c.opened)) << c.path.toStdString();
    EXPECT_EQ(host.join(at(u"root/out"_s), u".."_s), at(u"outside"_s));
    EXPECT_EQ(host.join(at(u"root/out/.."_s), u"secret.txt"_s), at(u"outside/secret.txt"_s));
}

} // namespace
