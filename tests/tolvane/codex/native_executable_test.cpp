/*
 * Checks which files nativeExecutablePath takes as native executables of a platform and which path
 * it gives back for them. A table of built PE, ELF and Mach-O images goes through a fake file
 * system first, one image for each test, to probe the header rules at their limits. Separate tests
 * then cover path length, links, script names and failing file systems, and the last ones use real
 * files on disk. Several tests also count open files, since a file must be closed again whether it
 * is taken, refused or cannot be read.
 */
#include "testing/fake_file_system/executable_images.h"
#include "testing/fake_file_system/fake_file_system.h"
#include "tolvane/codex/native_executable.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::StringLiterals;
using testing_support::FakeFileSystem;
using tolvane::codex::ExecutablePlatform;
using tolvane::codex::nativeExecutablePath;
namespace images = testing_support::images;

namespace {

// The ELF and Mach-O cases use this path too: the platform is an argument, and the form of the
// path does not decide it.
const QString kExe = u"C:\\Tools\\codex.exe"_s;

struct HeaderCase {
    const char* name;
    ExecutablePlatform platform;
    // A function and not the bytes themselves, so an image is built when its test runs and not
    // while the table is initialised at program start. Some images are over a megabyte.
    std::function<QByteArray()> bytes;
    bool passes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeaderCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

// Works on its own copy, so callers can cut a temporary image directly.
QByteArray truncated(QByteArray bytes, qsizetype length) {
    bytes.truncate(length);
    return bytes;
}

using P = ExecutablePlatform;

// Most cases change one thing in an image that is otherwise accepted, so a refusal points to that
// one rule. Limits come in pairs, one value on each side: optional header sizes 96 and 95 or 112
// and 111, 96 and 97 sections, 4096 and 4097 load commands. The names become test names, so they
// must be unique and made of letters, digits and underscores.
const HeaderCase kHeaderCases[] = {
    // PE
    {"pe32plus", P::Windows, [] { return images::pe(); }, true},
    {"pe32_optional96", P::Windows,
     [] { return images::pe({.optionalHeaderSize = 96, .magic = 0x010B}); }, true},
    {"pe32_optional95", P::Windows,
     [] { return images::pe({.optionalHeaderSize = 95, .magic = 0x010B}); }, false},
    {"pe32plus_optional112", P::Windows, [] { return images::pe({.optionalHeaderSize = 112}); },
     true},
    {"pe32plus_optional111", P::Windows, [] { return images::pe({.optionalHeaderSize = 111}); },
     false},
    {"pe_unknown_magic", P::Windows, [] { return images::pe({.magic = 0x0107}); }, false},
    {"pe_library_bit", P::Windows, [] { return images::pe({.characteristics = 0x2022}); }, false},
    {"pe_not_executable_image", P::Windows, [] { return images::pe({.characteristics = 0x0020}); },
     false},
    {"pe_machine_0x0200", P::Windows, [] { return images::pe({.machine = 0x0200}); }, false},
    {"pe_machine_arm64", P::Windows, [] { return images::pe({.machine = 0xAA64}); }, true},
    {"pe_machine_arm64x", P::Windows, [] { return images::pe({.machine = 0xA64E}); }, true},
    {"pe_machine_x86", P::Windows, [] { return images::pe({.machine = 0x014C}); }, true},
    {"pe_87_bytes", P::Windows, [] { return truncated(images::pe(), 87); }, false},
    {"pe_offset_63", P::Windows, [] { return images::pe({.peOffset = 63}); }, false},
    {"pe_offset_1MiB", P::Windows, [] { return images::pe({.peOffset = 1048576}); }, true},
    {"pe_offset_past_1MiB", P::Windows, [] { return images::pe({.peOffset = 1048580}); }, false},
    {"pe_offset_past_end", P::Windows, [] { return images::pe({.peOffset = 400, .length = 423}); },
     false},
    {"pe_no_sections", P::Windows, [] { return images::pe({.sections = 0}); }, false},
    {"pe_96_sections", P::Windows, [] { return images::pe({.sections = 96}); }, true},
    {"pe_97_sections", P::Windows, [] { return images::pe({.sections = 97}); }, false},
    {"pe_section_table_cut", P::Windows,
     [] { return truncated(images::pe(), images::pe().size() - 1); }, false},
    {"pe_no_mz", P::Windows,
     [] {
         QByteArray b = images::pe();
         // A PE file starts with the letters MZ; with the first one changed the rest is still
         // sound.
         b[0] = 'Z';
         return b;
     },
     false},
    {"pe_bad_signature", P::Windows,
     [] {
         QByteArray b = images::pe();
         // The signature is the letters PE and two zero bytes, and one wrong byte among the four
         // is enough for a refusal.
         b[66] = 'X';
         return b;
     },
     false},
    {"elf_as_windows", P::Windows, [] { return images::elf(); }, false},
    // ELF
    {"elf64_little_shared", P::Linux, [] { return images::elf(); }, true},
    {"elf64_executable", P::Linux, [] { return images::elf({.type = 2}); }, true},
    {"elf32_big", P::Linux, [] { return images::elf({.elfClass = 1, .encoding = 2}); }, true},
    {"elf_relocatable", P::Linux, [] { return images::elf({.type = 1}); }, false},
    {"elf_class_3", P::Linux, [] { return images::elf({.elfClass = 3}); }, false},
    {"elf_encoding_3", P::Linux, [] { return images::elf({.encoding = 3}); }, false},
    {"elf_ident_version_0", P::Linux, [] { return images::elf({.identVersion = 0}); }, false},
    {"elf_version_2", P::Linux, [] { return images::elf({.version = 2}); }, false},
    {"elf_header_size_wrong", P::Linux, [] { return images::elf({.headerSize = 52}); }, false},
    {"elf_51_bytes", P::Linux, [] { return images::elf({.elfClass = 1, .length = 51}); }, false},
    {"elf64_header_cut", P::Linux, [] { return truncated(images::elf(), 60); }, false},
    {"pe_as_linux", P::Linux, [] { return images::pe(); }, false},
    // Mach-O, thin
    {"macho64_little_arm64", P::MacOs, [] { return images::machO(); }, true},
    {"macho32_big_x86", P::MacOs,
     [] { return images::machO({.is64 = false, .littleEndian = false, .cpu = 7}); }, true},
    {"macho64_big_ppc64", P::MacOs,
     [] { return images::machO({.littleEndian = false, .cpu = 0x01000012}); }, true},
    {"macho_width_mismatch", P::MacOs,
     [] { return images::machO({.is64 = false, .cpu = 0x0100000C}); }, false},
    {"macho_unknown_cpu", P::MacOs, [] { return images::machO({.cpu = 0x0100000D}); }, false},
    {"macho_library", P::MacOs, [] { return images::machO({.fileType = 6}); }, false},
    {"macho_commands_short_of_size", P::MacOs,
     [] { return images::machO({.declaredCommandsSize = 96}); }, false},
    {"macho_command_size_unaligned", P::MacOs,
     [] {
         // 70 and 18 add up to 88, a multiple of 8, so the sum is in order and the single sizes
         // are what is unaligned.
         return images::machO({.commandSizes = {70, 18}});
     },
     false},
    {"macho_command_size_below_8", P::MacOs,
     [] {
         // Again 88 in all, but a load command begins with two 4-byte fields, its type and its
         // size, so a size of 4 cannot even hold those. A reader that trusted such sizes could
         // step through the commands wrongly.
         return images::machO({.commandSizes = {4, 84}});
     },
     false},
    {"macho_too_many_commands", P::MacOs,
     [] { return images::machO({.commandSizes = std::vector<std::uint32_t>(4097, 8)}); }, false},
    {"macho_4096_commands", P::MacOs,
     [] { return images::machO({.commandSizes = std::vector<std::uint32_t>(4096, 8)}); }, true},
    {"macho_commands_past_file", P::MacOs,
     [] { return truncated(images::machO(), images::machO().size() - 4); }, false},
    {"macho_as_linux", P::Linux, [] { return images::machO(); }, false},
    // Mach-O, universal
    {"universal_two_slices", P::MacOs,
     [] {
         // Each entry states an image with the processor type and subtype declared for it, which
         // must match the header inside the slice.
         return images::universal(
             {{images::machO({.cpu = 0x01000007, .subtype = 3}), 0x01000007, 3},
              {images::machO(), 0x0100000C, 0}});
     },
     true},
    {"universal64_little", P::MacOs,
     [] {
         // The same slices as above; the two flags at the end choose the 64-bit and little-endian
         // form.
         return images::universal(
             {{images::machO({.cpu = 0x01000007, .subtype = 3}), 0x01000007, 3},
              {images::machO(), 0x0100000C, 0}},
             true, true);
     },
     true},
    {"universal_same_cpu_twice", P::MacOs,
     [] {
         // Each slice would pass alone; the refusal comes from two entries for one processor type
         // and subtype.
         return images::universal(
             {{images::machO(), 0x0100000C, 0}, {images::machO(), 0x0100000C, 0}});
     },
     false},
    {"universal_overlapping_slices", P::MacOs,
     [] {
         // Both slices are sound on their own; the first one's declared length covers the
         // second.
         const QByteArray x86 = images::machO({.cpu = 0x01000007, .subtype = 3});
         // The first slice runs from 4096 to 4096 + 4200 = 8296, and the second starts at 4352,
         // inside it. Both offsets fit their alignment, 4096 for 2^12 and 4352 = 17 * 256 for 2^8,
         // so the overlap is the one thing wrong.
         return images::universal(
             {{x86, 0x01000007, 3, 12, 4096, 4200}, {images::machO(), 0x0100000C, 0, 8, 4352}});
     },
     false},
    {"universal_misaligned_slice", P::MacOs,
     [] {
         // The alignment is given as a power of two: 2^12 is 4096, and the offset 4100 is 4 past a
         // multiple of it.
         return images::universal({{images::machO(), 0x0100000C, 0, 12, 4100}});
     },
     false},
    {"universal_entry_disagrees_with_slice", P::MacOs,
     [] {
         // The entry declares subtype 1, while the image has subtype 0, as the accepted cases
         // above show.
         return images::universal({{images::machO(), 0x0100000C, 1}});
     },
     false},
    {"universal_slice_is_library", P::MacOs,
     [] {
         // Entry and slice agree here; the slice is refused for its file type, as macho_library is
         // on its own.
         return images::universal({{images::machO({.fileType = 6}), 0x0100000C, 0}});
     },
     false},
    {"universal_no_entries", P::MacOs, [] { return images::universal({}); }, false},
    {"universal_slices_side_by_side", P::MacOs,
     [] {
         const QByteArray x86 = images::machO({.cpu = 0x01000007, .subtype = 3});
         // The counterpart to the overlapping case: the first slice ends at 4096 + 4096 = 8192,
         // exactly where the second starts. Ends are exclusive, so touching slices are accepted.
         return images::universal(
             {{x86, 0x01000007, 3, 12, 4096, 4096}, {images::machO(), 0x0100000C, 0, 8, 8192}});
     },
     true},
    {"universal_slice_past_end", P::MacOs,
     [] {
         QByteArray bytes = images::universal({{images::machO(), 0x0100000C, 0}});
         // One byte less leaves the headers whole, but the entry's offset and length now reach
         // past the end of the file.
         return truncated(bytes, bytes.size() - 1);
     },
     false},
};

class NativeHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

} // namespace

TEST_P(NativeHeaderTest, AcceptsOnlyWellFormedExecutablesOfThePlatform) {
    FakeFileSystem fs;
    fs.addFile(kExe, GetParam().bytes());
    const auto resolved = nativeExecutablePath(kExe, GetParam().platform, fs);
    EXPECT_EQ(resolved.has_value(), GetParam().passes);
    if (resolved) {
        // The path holds no link and is spelled as it was added, so the resolved path equals the
        // one asked for.
        EXPECT_EQ(*resolved, kExe);
    }
    // Holds for refused images too: leaving at a failed check must not leave the file open.
    EXPECT_EQ(fs.openFiles(), 0);
    // Headers are read in small pieces; a file of a megabyte is never read whole.
    EXPECT_LE(fs.largestRead(), 64);
}

// The generator replaces the default numbering, so a single case can be picked by name with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Formats, NativeHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NativeExecutablePath, RefusesEmptyAndOverlongPathsWithoutTouchingTheFileSystem) {
    FakeFileSystem fs;
    EXPECT_FALSE(nativeExecutablePath(QString(), P::Windows, fs));
    // 3 + 32766 = 32769 characters, one above the limit.
    EXPECT_FALSE(nativeExecutablePath(u"C:\\"_s + QString(32766, u'a'), P::Windows, fs));
    // No operation at all means that the length is checked before the file system is asked about
    // the path.
    EXPECT_EQ(fs.operations(), 0);

    // Exactly 32,768 characters is still checked.
    const QString longest = u"C:\\"_s + QString(32765 - 4, u'a') + u".exe"_s;
    // 3 + 32761 + 4 = 32768. The assertion guards the sum, since a shorter path would pass below
    // without testing the limit.
    ASSERT_EQ(longest.size(), 32768);
    fs.addFile(longest, images::pe());
    EXPECT_EQ(nativeExecutablePath(longest, P::Windows, fs), longest);
}

TEST(NativeExecutablePath, ResolvesLinksAndRefusesScriptsOnEitherSide) {
    FakeFileSystem fs;
    fs.addFile(u"C:\\Real\\codex-x86_64-pc-windows-msvc.exe"_s, images::pe());
    // The relative target counts from the folder of the link: C:\Links\..\Real is C:\Real.
    fs.addLink(u"C:\\Links\\codex.exe"_s, u"..\\Real\\codex-x86_64-pc-windows-msvc.exe"_s);
    // A launcher script with a native header still is a script.
    fs.addFile(u"C:\\npm\\codex.cmd"_s, images::pe());
    fs.addFile(u"C:\\npm\\bin\\codex.js"_s, images::pe());
    // The link is named like a program but leads to a .js file whose header is sound, so it can be
    // refused only for the name of its target.
    fs.addLink(u"C:\\npm\\codex.exe"_s, u"C:\\npm\\bin\\codex.js"_s);
    fs.addFolder(u"C:\\Folder\\codex.exe"_s);
    fs.addLink(u"C:\\Dangling\\codex.exe"_s, u"C:\\Nowhere\\codex.exe"_s);
    // Two links that point at each other have no end, so resolving them must give up and not go on
    // for ever.
    fs.addLink(u"C:\\Loop\\codex.exe"_s, u"C:\\Loop\\again.exe"_s);
    fs.addLink(u"C:\\Loop\\again.exe"_s, u"C:\\Loop\\codex.exe"_s);
    fs.addOther(u"C:\\Device\\codex.exe"_s);

    // The path is asked for with other letter case and forward slashes, and the answer is the
    // target as it is stored, not the spelling of the request.
    EXPECT_EQ(nativeExecutablePath(u"c:/links/CODEX.EXE"_s, P::Windows, fs),
              u"C:\\Real\\codex-x86_64-pc-windows-msvc.exe"_s);
    // CODEX.CMD shows that the script ending is recognised in any letter case. The others fail on
    // a script behind a link, a folder, a missing target, a loop, something that is neither file
    // nor folder, and a missing path.
    for (const QString& refused :
         {u"C:\\npm\\codex.cmd"_s, u"C:\\npm\\CODEX.CMD"_s, u"C:\\npm\\codex.exe"_s,
          u"C:\\Folder\\codex.exe"_s, u"C:\\Dangling\\codex.exe"_s, u"C:\\Loop\\codex.exe"_s,
          u"C:\\Device\\codex.exe"_s, u"C:\\Missing\\codex.exe"_s}) {
        EXPECT_FALSE(nativeExecutablePath(refused, P::Windows, fs)) << refused.toStdString();
    }
    EXPECT_EQ(fs.openFiles(), 0);
}

TEST(NativeExecutablePath, FileSystemFailuresGiveNone) {
    FakeFileSystem fs;
    fs.addFile(kExe, images::pe());
    // The failure is set on the parent folder and not on the file, so an error met on the way to
    // the file must also end in no path and not in an exception.
    fs.failOn(u"C:\\Tools"_s);
    EXPECT_FALSE(nativeExecutablePath(kExe, P::Windows, fs));
    // The _s literal keeps its full length, so the null character stays inside the string and does
    // not end it.
    EXPECT_FALSE(nativeExecutablePath(u"C:\\To\0ols\\codex.exe"_s, P::Windows, fs));
}

namespace {

// Fails a read with something that is not a file-system failure.
class BrokenReads final : public platform::FileSystem {
public:
    explicit BrokenReads(const FakeFileSystem& inner)
        : m_inner(inner) {}

    // Raises the counter when it is built and lowers it when it is destroyed, so the count shows
    // how many files are open. It refers to the counter of the BrokenReads that made it and must
    // not outlive it.
    struct File final : platform::OpenFile {
        File(std::unique_ptr<platform::OpenFile> inner, int& open)
            : inner(std::move(inner))
            , open(open) {
            ++open;
        }
        ~File() override { --open; }
        // The length still works, so a caller gets as far as its first read before anything fails.
        qint64 length() const override { return inner->length(); }
        QByteArray readAt(qint64, qint64) override { throw std::logic_error("broken"); }
        std::unique_ptr<platform::OpenFile> inner;
        int& open;
    };

    platform::EntryType entryType(const QString& p) const override { return m_inner.entryType(p); }
    platform::EntryType targetType(const QString& p) const override {
        return m_inner.targetType(p);
    }
    QString canonicalPath(const QString& p) const override { return m_inner.canonicalPath(p); }
    platform::FileTime modificationTime(const QString& p) const override {
        return m_inner.modificationTime(p);
    }
    std::vector<platform::FolderEntry> listFolder(const QString& p) const override {
        return m_inner.listFolder(p);
    }
    std::unique_ptr<platform::OpenFile> openForReading(const QString& p) const override {
        // The inner file is opened before File is built, so a failing opening leaves the count as
        // it was.
        return std::make_unique<File>(m_inner.openForReading(p), open);
    }

    // Mutable because openForReading is const and still has to count.
    mutable int open = 0;

private:
    const FakeFileSystem& m_inner;
};

} // namespace

TEST(NativeExecutablePath, PassesOnOtherFailuresAfterClosingTheFile) {
    FakeFileSystem fs;
    fs.addFile(kExe, images::pe());
    BrokenReads broken(fs);
    // File-system failures become an empty result, but any other exception must reach the caller,
    // or a programming error would look like a file that is not an executable.
    EXPECT_THROW(nativeExecutablePath(kExe, P::Windows, broken), std::logic_error);
    // The exception comes from readAt, so a file was open when it was thrown. Zero here means that
    // it was closed while the exception passed through.
    EXPECT_EQ(broken.open, 0);
}

TEST(NativeExecutablePath, ChecksRealFilesOnThisMachine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The temporary folder may itself lie behind a link. Results are canonical paths, so the
    // expected ones have to start from a canonical root.
    const QString root = QDir(dir.path()).canonicalPath();
    // The QFile is closed at the end of each call, which writes out its buffer before the checks
    // read the file.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(root + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write(u"codex"_s, images::elf());
    // The same sound image as codex, so this file and the link to it can be refused only for the
    // .sh ending.
    write(u"codex.sh"_s, images::elf());
    write(u"script"_s, "#!/bin/sh\necho codex-cli 0.200.0\n");
    ASSERT_TRUE(QDir(root).mkdir(u"folder"_s));
    ASSERT_TRUE(QFile::link(root + u"/codex"_s, root + u"/link"_s));
    // A link to a link, so resolving has to go on over more than one step.
    ASSERT_TRUE(QFile::link(root + u"/link"_s, root + u"/chain"_s));
    ASSERT_TRUE(QFile::link(root + u"/codex.sh"_s, root + u"/hidden"_s));

    const P host = tolvane::codex::hostExecutablePlatform();
    // The calls below name neither a platform nor a file system and use the defaults. The images
    // written above are ELF, so the expectations hold on a Linux host alone.
    ASSERT_EQ(host, P::Linux);
    EXPECT_EQ(nativeExecutablePath(root + u"/codex"_s), root + u"/codex"_s);
    EXPECT_EQ(nativeExecutablePath(root + u"/chain"_s), root + u"/codex"_s);
    EXPECT_EQ(nativeExecutablePath(root + u"/folder/../codex"_s), root + u"/codex"_s);
    EXPECT_FALSE(nativeExecutablePath(root + u"/codex.sh"_s));
    EXPECT_FALSE(nativeExecutablePath(root + u"/hidden"_s));
    EXPECT_FALSE(nativeExecutablePath(root + u"/script"_s));
    EXPECT_FALSE(nativeExecutablePath(root + u"/folder"_s));
    EXPECT_FALSE(nativeExecutablePath(root + u"/missing"_s));
    // A slash at the end asks for a folder, and codex is a file; it must not be quietly dropped.
    EXPECT_FALSE(nativeExecutablePath(root + u"/codex/"_s));
    EXPECT_TRUE(nativeExecutablePath(QStringLiteral(PELVARO_PROBE_TARGET)));
}

#ifdef PELVARO_WIN32_BUILD_DIR
// The programs and the library of the cross-built Win32 suite, as mingw-w64 links them.
TEST(NativeExecutablePath, TakesTheCrossBuiltWindowsProgramsAndRefusesTheirLibrary) {
    // The platform is passed each time because these are Windows files checked on another system;
    // the default would be that of the host.
    const QString folder = QStringLiteral(PELVARO_WIN32_BUILD_DIR);
    EXPECT_EQ(nativeExecutablePath(folder + u"/win32_tests.exe"_s, P::Windows),
              folder + u"/win32_tests.exe"_s);
    EXPECT_TRUE(nativeExecutablePath(folder + u"/win32_test_child.exe"_s, P::Windows));
    // A library is a PE image as well, so it is its header and not the format that rules it out.
    EXPECT_FALSE(nativeExecutablePath(folder + u"/win32_test_library.dll"_s, P::Windows));
    // The format must fit the platform asked for: the program accepted above is refused for Linux,
    // and the probe target, accepted for the host in the test before, is refused for Windows.
    EXPECT_FALSE(nativeExecutablePath(folder + u"/win32_tests.exe"_s, P::Linux));
    EXPECT_FALSE(nativeExecutablePath(QStringLiteral(PELVARO_PROBE_TARGET), P::Windows));
}
#endif
