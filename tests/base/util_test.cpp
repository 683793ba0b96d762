#include "base/core/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/core/str.h"
#include "base/err/errdef.h"
#include "tests/support/platform_faults.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

using qap::test::read_file;
using qap::test::TempDir;
using qap::test::write_file;

unsigned mode_of(const std::string& path) {
    return qap::test::file_mode(path) & 07777;
}

TEST(FileLoad, ReadsBytesExactlyIncludingZeros) {
    TempDir dir;
    const std::string bytes("a\0b\r\n", 5);
    write_file(dir.file("f"), bytes);
    qap::StringPtr s;
    ASSERT_EQ(qap_fileload(qap::out(s), dir.file("f").c_str()), 0);
    EXPECT_EQ(qap::view(s.get()), bytes);
    EXPECT_EQ(qap_str_len(s.get()), 5u);
    EXPECT_EQ(qap_str_iscstr(s.get()), 0);
}

TEST(FileLoad, RefusesMissingEmptyAndDirectory) {
    TempDir dir;
    write_file(dir.file("empty"), "");
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {dir.file("missing"), QAP_ERR_FILEOPEN},
        {dir.file("empty"), QAP_ERR_FILESTAT},
        {dir.text(), QAP_ERR_FILEOPEN},
    };
    for (const Case& c : cases) {
        qap::StringPtr s;
        EXPECT_EQ(qap_fileload(qap::out(s), c.path.c_str()), c.code) << c.path;
        EXPECT_EQ(s, nullptr) << c.path;
    }
}

TEST(FileExists, OnlyForReadableRegularFiles) {
    TempDir dir;
    write_file(dir.file("f"), "x");
    EXPECT_EQ(qap_fileexists(dir.file("f").c_str()), 1);
    EXPECT_EQ(qap_fileexists(dir.file("missing").c_str()), 0);
    EXPECT_EQ(qap_fileexists(dir.text().c_str()), 0);
    EXPECT_EQ(qap_fileexists(nullptr), 0);
}

TEST(FileWrite, ReplacesWholeFileAndAbsentStringTruncates) {
    TempDir dir;
    const std::string path = dir.file("out");
    write_file(path, "old content that is longer");
    auto s = qap::make_string("new");
    ASSERT_EQ(qap_filewrite(s.get(), path.c_str()), 0);
    EXPECT_EQ(read_file(path), "new");
    ASSERT_EQ(qap_filewrite(nullptr, path.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(path), "");
}

TEST(FileWrite, NewFilesAreOwnerOnlyAndExistingKeepTheirMode) {
    QAP_SKIP_ON_WINDOWS("permission bits (a new file gets its folder's ACL there)");
    TempDir dir;
    auto s = qap::make_string("x");
    ASSERT_EQ(qap_filewrite(s.get(), dir.file("new").c_str()), 0);
    EXPECT_EQ(mode_of(dir.file("new")), 0600u);
    write_file(dir.file("shared"), "y");
    qap::test::set_mode(dir.file("shared"), 0644);
    ASSERT_EQ(qap_filewrite(s.get(), dir.file("shared").c_str()), 0);
    EXPECT_EQ(mode_of(dir.file("shared")), 0644u);
}

TEST(FileWrite, LeavesNoTemporaryFilesBehind) {
    TempDir dir;
    auto s = qap::make_string("content");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qap_filewrite(s.get(), dir.file("k.xml").c_str()), 0);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(FileWrite, WritesThroughASymbolicLink) {
    QAP_SKIP_ON_WINDOWS("a symbolic link needs a privilege there");
    TempDir dir;
    write_file(dir.file("real"), "old");
    std::filesystem::create_symlink(dir.file("real"), dir.file("link"));
    auto s = qap::make_string("new");
    ASSERT_EQ(qap_filewrite(s.get(), dir.file("link").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(read_file(dir.file("real")), "new");
}

TEST(FileWrite, UnwritableTargetOrFolderLeavesOldFileIntact) {
    QAP_SKIP_ON_WINDOWS("permission bits and another user");
    TempDir dir;
    const std::string path = dir.file("ro");
    write_file(path, "keep");
    int failures = qap::test::run_unprivileged(dir.path(), [&] {
        int bad = 0;
        auto s = qap::make_string("new");
        qap::test::set_mode(path, 0400);
        bad += qap_filewrite(s.get(), path.c_str()) != QAP_ERR_FILEOPEN;
        bad += read_file(path) != "keep";
        qap::test::set_mode(path, 0600);
        qap::test::set_mode(dir.text(), 0500);
        bad += qap_filewrite(s.get(), path.c_str()) != QAP_ERR_FILEOPEN;
        bad += read_file(path) != "keep";
        qap::test::set_mode(dir.text(), 0700);
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(FileWrite, MissingFolderIsOpenError) {
    TempDir dir;
    auto s = qap::make_string("x");
    EXPECT_EQ(qap_filewrite(s.get(), dir.file("no/such/file").c_str()), QAP_ERR_FILEOPEN);
}

// A write that runs into the file size limit must leave the old file untouched and remove its
// temporary file; this is what protects a keystore when the disk fills up during a save.
TEST(FileWrite, FailedWriteKeepsOldContent) {
    QAP_SKIP_ON_WINDOWS("a file size limit");
    TempDir dir;
    const std::string path = dir.file("k");
    write_file(path, "previous");
    auto big = qap::make_string(std::string(100000, 'z'));
    int rc = 0;
    {
        const qap::test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.held());
        rc = qap_filewrite(big.get(), path.c_str());
    }
    EXPECT_EQ(rc, QAP_ERR_FILEWRITE);
    EXPECT_EQ(read_file(path), "previous");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(FileAppend, WritesPresentPartsInOrder) {
    TempDir dir;
    const std::string path = dir.file("a");
    auto mid = qap::make_string(std::string("m\0m", 3));
    ASSERT_EQ(qap_fileappend("1", mid.get(), "2", path.c_str()), 0);
    ASSERT_EQ(qap_fileappend(nullptr, nullptr, "x", path.c_str()), 0);
    EXPECT_EQ(read_file(path), std::string("1m\0m2x", 6));
    EXPECT_EQ(qap_fileappend("x", nullptr, nullptr, dir.file("no/dir").c_str()), QAP_ERR_FILEOPEN);
}

TEST(Split, KeepsEmptyFields) {
    struct Case {
        const char* src;
        const char* delims;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {",a", ",", {"", "a"}},
        {"abc", ",", {"abc"}},
        {"2019-10-07T08:02:00Z", "-T:.+Z", {"2019", "10", "07", "08", "02", "00", ""}},
        {"https://host:443/p", "/:", {"https", "", "", "host", "443", "p"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(qap_strtok2array(out, c.src, c.delims), static_cast<int>(c.fields.size()));
        EXPECT_EQ(out, c.fields) << c.src;
    }
    std::vector<std::string> out;
    EXPECT_EQ(qap_strtok2array(out, "", ","), 0);
    EXPECT_TRUE(out.empty());
}

TEST(Text, SubstituteReplacesFirstDollarOnly) {
    EXPECT_EQ(qap_substitute("<salt>$</salt>", "abc"), "<salt>abc</salt>");
    EXPECT_EQ(qap_substitute("$-$", "x"), "x-$");
    EXPECT_EQ(qap_substitute("no marks", "x"), "no marks");
    EXPECT_EQ(qap_substitute("a$", nullptr), "a$");
    EXPECT_EQ(qap_substitute(nullptr, "x"), "");
}

TEST(Text, SubstrAndMatch) {
    const char* s = "<r id=\"42\" x=\"\">";
    EXPECT_EQ(qap_substrmatch(s, "id=\"", "\""), "42");
    EXPECT_EQ(qap_substrmatch(s, "x=\"", "\""), "");
    EXPECT_EQ(qap_substrmatch(s, "y=\"", "\""), std::nullopt);
    EXPECT_EQ(qap_substrmatch(s, "id=\"", "#"), std::nullopt);
    EXPECT_EQ(qap_substr(s, s + 1, s + 2), "r");
    EXPECT_EQ(qap_substr(s, s + 2, s + 1), std::nullopt);
}

TEST(Text, ComparisonsTreatAbsentAsTheyShould) {
    EXPECT_EQ(qap_streq(nullptr, nullptr), 1);
    EXPECT_EQ(qap_streq("a", nullptr), 0);
    EXPECT_EQ(qap_streq("a", "a"), 1);
    EXPECT_EQ(qap_streqi("AbC", "aBc"), 1);
    EXPECT_EQ(qap_streqi("ab", "abc"), 0);
    EXPECT_EQ(qap_strstartswith("abc", "ab"), 1);
    EXPECT_EQ(qap_strstartswith("a", "ab"), 0);
    EXPECT_EQ(qap_strstartswith(nullptr, nullptr), 1);
    EXPECT_EQ(qap_strstartswithi("ABc", "ab"), 1);
    EXPECT_EQ(qap_isnulloremptyws("  \t", 0), 1);
    EXPECT_EQ(qap_isnulloremptyws("  x", 2), 1);
    EXPECT_EQ(qap_isnulloremptyws("  x", 0), 0);
}

TEST(Text, TrimRemovesTrailingWhiteSpaceOnly) {
    std::string s = "  value \r\n\t";
    EXPECT_EQ(qap_trim(s), 7u);
    EXPECT_EQ(s, "  value");
    std::string blank = " \n";
    EXPECT_EQ(qap_trim(blank), 0u);
}

TEST(Text, StripOuterXml) {
    EXPECT_EQ(qap_stripouterxml("<a><b>x</b></a>"), "<b>x</b>");
    EXPECT_EQ(qap_stripouterxml("<a>  value  </a>"), "value");
    EXPECT_EQ(qap_stripouterxml("<a> </a>"), "");
    EXPECT_EQ(qap_stripouterxml("<a/>"), "<a/>");
    EXPECT_EQ(qap_stripouterxml("<a>x"), "<a>x");
    EXPECT_EQ(qap_stripouterxml("plain"), "plain");
}

TEST(Values, DefaultsAndConversions) {
    EXPECT_EQ(qap_value_bool("yes", 0), 1);
    EXPECT_EQ(qap_value_bool("True", 0), 1);
    EXPECT_EQ(qap_value_bool("no", 1), 0);
    EXPECT_EQ(qap_value_bool("", 1), 1);
    EXPECT_EQ(qap_value_bool(nullptr, 0), 0);
    EXPECT_EQ(qap_value_int("12abc", 5), 12);
    EXPECT_EQ(qap_value_int(" -3", 5), -3);
    EXPECT_EQ(qap_value_int("abc", 5), 0);
    EXPECT_EQ(qap_value_int("", 5), 5);
    EXPECT_STREQ(qap_value("", "d"), "d");
    EXPECT_STREQ(qap_value("v", "d"), "v");
    EXPECT_EQ(qap_value_v(0, 7), 7);
}

TEST(Paths, JoinWithSlash) {
    struct Case {
        const char* dir;
        const char* name;
        std::optional<std::string> joined;
    } cases[] = {
        {"data/", "/file", "data/file"},   {"data//", "f", "data///f"},
        {"data\\", "\\f", "data/f"},       {"data", "f", "data/f"},
        {"data", "//srv/f", std::nullopt}, {"data", "\\\\srv\\f", std::nullopt},
        {"data", "C:f", std::nullopt},     {"", "f", "f"},
        {nullptr, nullptr, std::nullopt},  {"d", "", "d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qap_pathcat(c.dir, c.name), c.joined)
            << (c.dir ? c.dir : "(null)") << " + " << (c.name ? c.name : "(null)");
    }
}

TEST(Paths, HostField) {
    EXPECT_EQ(qap_host("https://renew.example:443/services"), "renew.example");
    EXPECT_EQ(qap_host("https://renew.example"), "renew.example");
    EXPECT_EQ(qap_host("nohost"), std::nullopt);
}

TEST(Time, StrToTimeAllFourFormsAreUtc) {
    // The local zone must not matter: digits are UTC in every form. Windows keeps its zone in the
    // system settings, not under a name in the environment; there the cases run in its own zone.
    if (!qap::platform::is_windows) {
        ASSERT_TRUE(qap::test::set_time_zone("Australia/Sydney"));
    }
    struct Case {
        const char* text;
        std::time_t expected;
    } cases[] = {
        {"2000-01-01T00:00:00Z", 946684800},
        {"2000-01-01T00:00:00.999Z", 946684800},
        {"2000-01-01T00:00:00+10:00", 946684800},
        {"2000-01-01T00:00:00.123+10:00", 946684800},
        {"2019-10-07T08:02:00Z", 1570435320},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2019-10-07T08:02:00", -1},    // 19 characters
        {"2019-10-07T08:02:00ZZ", -1},  // 21 characters
        {"2019-13-07T08:02:00Z", -1},   // no 13th month
        {"2019-02-30T08:02:00Z", -1},   // no 30 February
        {"20x9-10-07T08:02:00Z", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qap_str2time(c.text), c.expected) << (c.text ? c.text : "(null)");
    if (!qap::platform::is_windows) qap::test::set_time_zone(nullptr);
}

TEST(Time, FormatUtcRoundTrips) {
    char buf[32];
    ASSERT_EQ(qap_strftime_utc(buf, sizeof buf, 1570435320, 0), 19u);
    EXPECT_STREQ(buf, "2019-10-07T08:02:00");
    EXPECT_EQ(qap_strftime_utc(buf, 5, 1570435320, 0), 0u);
    ASSERT_EQ(qap_strftime_utc(buf, sizeof buf, 1570435320, 0), 19u);
    EXPECT_EQ(qap_str2time((std::string(buf) + "Z").c_str()), 1570435320);
}

}  // namespace
