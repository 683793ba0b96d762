// The platform layer on its own, the same cases on POSIX and on Windows: time conversion far from
// 1970 (the Windows C runtime converts only 1970 to 3000 itself), paths with characters outside
// ASCII through every file function, the lock, refusing what is not a regular file, a replacement
// while others hold the file open, the environment in UTF-8, and wiping memory.
#include "base/platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "tests/support/environment.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

namespace qap::test {
namespace {

namespace fs = std::filesystem;
namespace platform = qap::platform;
using namespace std::chrono_literals;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string read_stream(std::FILE* f) {
    std::string text;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

struct Instant {
    std::time_t t;
    int year, month, day, hour, minute, second, weekday;
};

TEST(PlatformTime, ConvertsInstantsFarFromTheEpochBothWays) {
    const Instant cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {-1, 1969, 12, 31, 23, 59, 59, 3},
        {-631152000, 1950, 1, 1, 0, 0, 0, 0},
        {-11644473600, 1601, 1, 1, 0, 0, 0, 1},
        {951825600, 2000, 2, 29, 12, 0, 0, 2},
        {4107542400, 2100, 3, 1, 0, 0, 0, 1},
        {12622780799, 2369, 12, 31, 23, 59, 59, 3},
        {32503680000, 3000, 1, 1, 0, 0, 0, 3},
        {253402300799, 9999, 12, 31, 23, 59, 59, 5},
    };
    for (const Instant& c : cases) {
        SCOPED_TRACE(c.year);
        std::tm tm{};
        ASSERT_TRUE(platform::utc_time(c.t, &tm));
        EXPECT_EQ(tm.tm_year + 1900, c.year);
        EXPECT_EQ(tm.tm_mon + 1, c.month);
        EXPECT_EQ(tm.tm_mday, c.day);
        EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec,
                  c.hour * 3600 + c.minute * 60 + c.second);
        EXPECT_EQ(tm.tm_wday, c.weekday);

        std::tm fields{};
        fields.tm_year = c.year - 1900;
        fields.tm_mon = c.month - 1;
        fields.tm_mday = c.day;
        fields.tm_hour = c.hour;
        fields.tm_min = c.minute;
        fields.tm_sec = c.second;
        EXPECT_EQ(platform::utc_mktime(&fields), c.t);

        // Local time is UTC moved by the zone's offset, which is never more than a day.
        std::tm local{};
        ASSERT_TRUE(platform::local_time(c.t, &local));
        EXPECT_LE(std::abs(platform::utc_mktime(&local) - c.t), 86400);
    }
    // Fields out of their range are carried over, as the time they add up to.
    std::tm carried{};
    carried.tm_year = 2019 - 1900;
    carried.tm_mon = 1;
    carried.tm_mday = 30;  // 30 February: 2 March
    EXPECT_EQ(platform::utc_mktime(&carried), 1551484800);
    EXPECT_EQ(carried.tm_mon, 2);
    EXPECT_EQ(carried.tm_mday, 2);
}

// A user folder named outside ASCII (here "Zoë Müller/Ключи €"): every file function reaches the
// same file by the same UTF-8 name.
TEST(PlatformFiles, NamesOutsideAsciiReachTheSameFileThroughEveryFunction) {
    TempDir dir;
    const std::string folder = dir.file("Zo\xc3\xab M\xc3\xbcller");
    const std::string inner = folder + "/\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87\xd0\xb8 \xe2\x82\xac";
    ASSERT_EQ(platform::make_dir(folder.c_str()), 0);
    ASSERT_EQ(platform::make_dir(inner.c_str()), 0);
    EXPECT_EQ(platform::make_dir(inner.c_str()), 0) << "an existing folder is fine";
    EXPECT_TRUE(fs::is_directory(fs_path(inner)));

    const std::string file = inner + "/ke\xc3\xbf.xml";
    ASSERT_EQ(platform::replace_file(file.c_str(), "first"), platform::WriteResult::ok);
    ASSERT_EQ(platform::replace_file(file.c_str(), "second"), platform::WriteResult::ok);
    EXPECT_TRUE(platform::is_regular_file(file.c_str()));
    {
        const File in(platform::open_read(file.c_str()));
        ASSERT_TRUE(in);
        EXPECT_EQ(read_stream(in.get()), "second");
    }
    {
        const File out(platform::open_write(file.c_str(), false));
        ASSERT_TRUE(out);
        std::fputs(" and more", out.get());
    }
    EXPECT_EQ(read_file(file), "second and more");
    EXPECT_EQ(platform::write_target(file.c_str()), file);

    const std::string leftover = file + ".tmp-Ab3xY9";
    write_file(leftover, "interrupted");
    platform::remove_stale_temporaries(file.c_str());
    EXPECT_FALSE(fs::exists(fs_path(leftover)));

    const std::string key = inner + "/cl\xc3\xa9.p12";
    platform::FileLock held;
    ASSERT_EQ(platform::create_private_file(key.c_str(), "key", &held), platform::WriteResult::ok);
    EXPECT_EQ(read_file(key), "key");
    EXPECT_TRUE(platform::is_locked(key.c_str()));
    EXPECT_TRUE(platform::remove_locked_file(key.c_str(), held));
    held.release();
    EXPECT_FALSE(fs::exists(fs_path(key)));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs_path(inner))) {
        names.push_back(path_text(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"ke\xc3\xbf.xml"});
}

TEST(PlatformFiles, ALockIsExclusiveUntilReleased) {
    TempDir dir;
    const std::string lock_file = dir.file("keystore.xml.lock");
    EXPECT_FALSE(platform::is_locked(lock_file.c_str())) << "no file yet";
    platform::FileLock first;
    ASSERT_EQ(platform::lock_file(lock_file.c_str(), 0ms, first), platform::LockResult::ok);
    EXPECT_TRUE(platform::is_locked(lock_file.c_str()));

    platform::FileLock second;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::lock_file(lock_file.c_str(), 200ms, second), platform::LockResult::busy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(second.held());

    platform::FileLock moved = std::move(first);
    EXPECT_TRUE(platform::is_locked(lock_file.c_str())) << "a moved lock stays held";
    moved.release();
    EXPECT_FALSE(platform::is_locked(lock_file.c_str()));
    EXPECT_EQ(platform::lock_file(lock_file.c_str(), 0ms, second), platform::LockResult::ok);
    // The lock file holds nothing and can be read while it is locked.
    EXPECT_EQ(read_file(lock_file), "");
}

// A small state kept in the locked file itself: what one holder writes the next one reads, and a
// shorter text leaves nothing of a longer one behind.
TEST(PlatformFiles, ALockedFileIsReadAndRewrittenThroughItsLock) {
    TempDir dir;
    const std::string state = dir.file("state");
    platform::FileLock lock;
    ASSERT_EQ(platform::lock_file(state.c_str(), 0ms, lock), platform::LockResult::ok);
    EXPECT_EQ(lock.read(100), std::optional<std::string>(""));
    ASSERT_TRUE(lock.rewrite("a longer first text\n"));
    ASSERT_TRUE(lock.rewrite("short\n"));
    EXPECT_EQ(lock.read(100), std::optional<std::string>("short\n"));
    EXPECT_EQ(lock.read(5), std::nullopt) << "larger than the limit";
    lock.release();
    EXPECT_EQ(read_file(state), "short\n");
    EXPECT_FALSE(platform::FileLock().rewrite("x"));
}

// One text per file however its path is spelt, kept while the file is replaced under its name.
TEST(PlatformFiles, AFileIdentityIsOneForEverySpellingAndOutlastsAReplacement) {
    TempDir dir;
    fs::create_directories(fs_path(dir.file("a")));
    const std::string file = dir.file("a/ks.xml");
    write_file(file, "one");
    write_file(dir.file("a/other.xml"), "two");
    const std::optional<std::string> id = platform::file_identity(file.c_str());
    ASSERT_TRUE(id.has_value());
    for (const std::string& spelling : {dir.file("a/./ks.xml"), dir.file("a/../a/ks.xml")}) {
        EXPECT_EQ(platform::file_identity(spelling.c_str()), id) << spelling;
    }
    ASSERT_EQ(platform::replace_file(file.c_str(), "three"), platform::WriteResult::ok);
    EXPECT_EQ(platform::file_identity(file.c_str()), id);
    EXPECT_NE(platform::file_identity(dir.file("a/other.xml").c_str()), id);
    EXPECT_EQ(platform::file_identity(dir.file("a/none.xml").c_str()), std::nullopt);
    if (platform::is_windows) return;  // links need a privilege there
    const std::string link = dir.file("link.xml");
    fs::create_symlink(fs_path(file), fs_path(link));
    EXPECT_EQ(platform::file_identity(link.c_str()), id);
    EXPECT_FALSE(platform::is_dangling_link(link.c_str()));
    EXPECT_FALSE(platform::is_dangling_link(file.c_str()));
    fs::create_symlink(fs_path(dir.file("a/none.xml")), fs_path(dir.file("dangling.xml")));
    EXPECT_TRUE(platform::is_dangling_link(dir.file("dangling.xml").c_str()));
}

TEST(PlatformFiles, ALockedFileIsRemovedOnlyWhileItIsStillTheSameFile) {
    TempDir dir;
    const std::string request = dir.file("request.req");
    platform::FileLock held;
    ASSERT_EQ(platform::create_private_file(request.c_str(), "mine", &held),
              platform::WriteResult::ok);
    // Another file was put under the name since: it stays. (Windows lets nobody replace a file
    // while its lock holder keeps it open, so there the name cannot change hands.)
    if (!platform::is_windows) {
        ASSERT_EQ(platform::replace_file(request.c_str(), "theirs"), platform::WriteResult::ok);
        EXPECT_FALSE(platform::remove_locked_file(request.c_str(), held));
        EXPECT_EQ(read_file(request), "theirs");
    }
    EXPECT_FALSE(platform::remove_locked_file(request.c_str(), platform::FileLock()));
    // A new private file replaces what stands at its name, never writing into it.
    const std::string before = dir.file("before");
    write_file(before, "an older file");
    ASSERT_EQ(platform::create_private_file(before.c_str(), "new"), platform::WriteResult::ok);
    EXPECT_EQ(read_file(before), "new");
}

// A FIFO or a pipe would block a plain open for as long as nobody writes, and a device is no file
// of the host's: each is refused at once, and a pipe's server never sees a client.
TEST(PlatformFiles, OnlyRegularFilesAreOpened) {
    TempDir dir;
    const SpecialFiles special(dir);
    std::vector<std::string> refused = special.paths();
    refused.push_back(dir.text());
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(File(platform::open_read(path.c_str())));
        EXPECT_FALSE(File(platform::open_write(path.c_str(), false)));
        EXPECT_FALSE(File(platform::open_write(path.c_str(), true)));
        EXPECT_FALSE(platform::is_regular_file(path.c_str()));
        EXPECT_EQ(platform::replace_file(path.c_str(), "x"), platform::WriteResult::cannot_open);
        platform::FileLock lock;
        EXPECT_EQ(platform::lock_file(path.c_str(), 0ms, lock), platform::LockResult::cannot_open);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    EXPECT_FALSE(special.connected());
}

// Host processes read the keystore and the settings while another one replaces them: a reader
// holding the file open never makes the replacement fail, and keeps what it opened. (POSIX renames
// over an open file at once; Windows refuses while it is open, so the replacement waits for the
// reader, which holds it only for one read.)
TEST(PlatformFiles, AReplacementGoesThroughWhileAReaderHoldsTheFileOpen) {
    TempDir dir;
    const std::string path = dir.file("keystore.xml");
    ASSERT_EQ(platform::replace_file(path.c_str(), "old"), platform::WriteResult::ok);
    File reader(platform::open_read(path.c_str()));
    ASSERT_TRUE(reader);
    std::string seen;
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        seen = read_stream(reader.get());
        reader.reset();
    });
    const platform::WriteResult replaced = platform::replace_file(path.c_str(), "new");
    release.join();
    EXPECT_EQ(replaced, platform::WriteResult::ok);
    EXPECT_EQ(seen, "old");
    EXPECT_EQ(read_file(path), "new");
}

// The variables a test sets, put back as they were afterwards.
class SavedEnvironment {
  public:
    explicit SavedEnvironment(std::vector<const char*> names) : names_(std::move(names)) {
        for (const char* name : names_) values_.push_back(platform::env(name));
    }
    ~SavedEnvironment() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            set_env(names_[i], values_[i] ? values_[i]->c_str() : nullptr);
        }
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

  private:
    std::vector<const char*> names_;
    std::vector<std::optional<std::string>> values_;
};

TEST(PlatformEnvironment, ReadsUtf8AndTellsEmptyFromUnset) {
    const SavedEnvironment saved({"QAP_TEST_VALUE", "APPDATA", "USERPROFILE", "HOME"});
    const std::string text = "Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x94\x91";
    ASSERT_TRUE(set_env("QAP_TEST_VALUE", text.c_str()));
    EXPECT_EQ(platform::env("QAP_TEST_VALUE"), text);
    ASSERT_TRUE(set_env("QAP_TEST_VALUE", ""));
    EXPECT_EQ(platform::env("QAP_TEST_VALUE"), "");
    ASSERT_TRUE(set_env("QAP_TEST_VALUE", nullptr));
    EXPECT_EQ(platform::env("QAP_TEST_VALUE"), std::nullopt);

    // Windows names folders with backslashes; the host's paths use "/".
    ASSERT_TRUE(set_env("APPDATA", "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming\\"));
    EXPECT_EQ(platform::user_data_root(), platform::is_windows
                                              ? "C:/Users/Zo\xc3\xab/AppData/Roaming"
                                              : "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming\\");
    ASSERT_TRUE(set_env("APPDATA", ""));
    ASSERT_TRUE(set_env("USERPROFILE", "D:/Profiles/u"));
    EXPECT_EQ(platform::user_data_root(), "D:/Profiles/u");
    ASSERT_TRUE(set_env("USERPROFILE", nullptr));
    ASSERT_TRUE(set_env("HOME", "E:/home"));
    EXPECT_EQ(platform::user_data_root(), "E:/home");
    ASSERT_TRUE(set_env("HOME", nullptr));
    EXPECT_EQ(platform::user_data_root(), std::nullopt) << "an empty APPDATA counts as unset";
}

struct Free {
    void operator()(void* block) const { std::free(block); }
};

TEST(PlatformMemory, BlocksAreAtLeastTheSizeAskedAndWipesKeepTheFill) {
    for (const std::size_t size : {1U, 24U, 1000U, 100000U}) {
        const std::unique_ptr<void, Free> block(std::malloc(size));
        ASSERT_NE(block, nullptr);
        EXPECT_GE(platform::heap_block_size(block.get()), size);
        auto* bytes = static_cast<unsigned char*>(block.get());
        platform::wipe(bytes, size, 0xA5);
        EXPECT_EQ(bytes[size - 1], 0xA5);
        platform::wipe(bytes, size);
        EXPECT_EQ(bytes[0], 0);
    }
}

// Pages fresh from the operating system, none of them touched yet.
class FreshPages {
  public:
    explicit FreshPages(std::size_t count) : size_(count * page_size()) {
#ifdef _WIN32
        base_ = ::VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
        base_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) base_ = nullptr;
#endif
    }
    ~FreshPages() {
        if (base_ == nullptr) return;
#ifdef _WIN32
        ::VirtualFree(base_, 0, MEM_RELEASE);
#else
        ::munmap(base_, size_);
#endif
    }
    FreshPages(const FreshPages&) = delete;
    FreshPages& operator=(const FreshPages&) = delete;

    static std::size_t page_size() {
#ifdef _WIN32
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
    }
    unsigned char* bytes() const {
        return static_cast<unsigned char*>(base_);
    }
#ifndef _WIN32
    // Which pages are in memory.
    std::vector<bool> resident() const {
        std::vector<unsigned char> state(size_ / page_size());
        EXPECT_EQ(::mincore(base_, size_, state.data()), 0);
        std::vector<bool> in(state.size());
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = (state[i] & 1U) != 0;
        return in;
    }
#endif

  private:
    std::size_t size_;
    void* base_ = nullptr;
};

TEST(PlatformMemory, AWipeOfResidentPagesZeroesAllThatWasWrittenAndBringsInNothingElse) {
    const std::size_t page = FreshPages::page_size();
    const FreshPages pages(4);
    ASSERT_NE(pages.bytes(), nullptr);
    unsigned char* p = pages.bytes();
    std::fill(p, p + page, 0xAB);
    std::fill(p + 2 * page, p + 3 * page, 0xAB);
    // From inside the first page to inside the last: the range's own edges need not be pages.
    constexpr std::size_t edge = 100;
    platform::wipe_resident(p + edge, 3 * page);
    EXPECT_EQ(std::count(p, p + edge, 0xAB), static_cast<std::ptrdiff_t>(edge))
        << "bytes before the range stay";
    EXPECT_EQ(std::count(p + edge, p + page, 0), static_cast<std::ptrdiff_t>(page - edge));
    EXPECT_EQ(std::count(p + 2 * page, p + 3 * page, 0), static_cast<std::ptrdiff_t>(page));
#ifndef _WIN32
    EXPECT_EQ(pages.resident(), (std::vector<bool>{true, false, true, false}))
        << "the pages never written are not brought in to be zeroed";
#endif
    // Reading them now finds zeros, as it would have before the wipe.
    EXPECT_EQ(std::count(p + page, p + 2 * page, 0), static_cast<std::ptrdiff_t>(page));
    EXPECT_EQ(std::count(p + 3 * page, p + 4 * page, 0), static_cast<std::ptrdiff_t>(page));
}

}  // namespace
}  // namespace qap::test
