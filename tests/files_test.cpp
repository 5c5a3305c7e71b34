// What both programs ask of a file, held by each implementation: the
// system's files (descriptors here) and the C library's streams (Windows).
#include "files.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "platform.hpp"
#include "stdio_files.hpp"

namespace bklink::testing {
namespace {

using bklink::testing::operator<<;

struct Maker {
    const char* name;
    std::function<std::unique_ptr<Files>()> make;
};

class FilesContract : public InScratchDir, public ::testing::WithParamInterface<Maker> {
  protected:
    std::unique_ptr<Files> files = GetParam().make();
};

// An existing file keeps its contents until truncate(); every byte put is
// in the file at once, before any close.
TEST_P(FilesContract, WriteKeepsAFileUntilTruncateAndPutsAtOnce) {
    write_file("OLD.BIN", {1, 2, 3, 4, 5});
    OpenFile f = files->open_write("OLD.BIN");
    ASSERT_TRUE(f);
    EXPECT_EQ(read_file("OLD.BIN"), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_TRUE(f->truncate());
    EXPECT_TRUE(read_file("OLD.BIN").empty());
    EXPECT_TRUE(f->put(7));
    EXPECT_TRUE(f->put(8));
    EXPECT_EQ(read_file("OLD.BIN"), (Bytes{7, 8}));
    EXPECT_TRUE(f->sync());
    EXPECT_TRUE(f->close());
    EXPECT_FALSE(f->failed());
    EXPECT_EQ(read_file("OLD.BIN"), (Bytes{7, 8}));

    f = files->open_write("NEW.BIN");
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::filesystem::exists("NEW.BIN"));
    EXPECT_TRUE(f->truncate());
    EXPECT_TRUE(f->put(9));
    EXPECT_TRUE(f->close());
    EXPECT_EQ(read_file("NEW.BIN"), Bytes{9});
}

// A device is no failure to empty or to sync; one that takes nothing is a
// failed write.
TEST_P(FilesContract, DevicesAreWrittenAsTheyAre) {
    OpenFile null = files->open_write("/dev/null");
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->truncate());
    EXPECT_TRUE(null->put(1));
    EXPECT_TRUE(null->sync());
    EXPECT_TRUE(null->close());

    OpenFile full = files->open_write("/dev/full");
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->put(1));
    EXPECT_TRUE(full->failed());
    EXPECT_EQ(full->error().cause, Cause::no_space);
}

TEST_P(FilesContract, ReadTellsTheEndFromAFailure) {
    write_file("R.BIN", {0xFF, 0x00});
    OpenFile f = files->open_read("R.BIN");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->get(), 0xFF);
    EXPECT_EQ(f->get(), 0x00);
    EXPECT_EQ(f->get(), -1);
    EXPECT_FALSE(f->failed());

    std::filesystem::create_directory("DIR");
    OpenFile dir = files->open_read("DIR");
    if (dir) {  // the C library's, on POSIX: opens, and fails at the first read
        EXPECT_EQ(dir->get(), -1);
        EXPECT_TRUE(dir->failed());
        EXPECT_EQ(dir->error().cause, Cause::is_folder);
    } else {
        EXPECT_EQ(dir.why().cause, Cause::is_folder);
    }
}

// A file that cannot be opened says why: a missing file and a missing
// folder apart, though POSIX has one code (ENOENT) for both.
TEST_P(FilesContract, RefusalsSayWhy) {
    std::filesystem::create_directory("DIR");
    write_file("F", {1});
    struct Case {
        const char* name;
        bool write;
        Cause cause;
    };
    const Case cases[] = {
        {"NONE", false, Cause::no_file},      {"DIR/NONE", false, Cause::no_file},
        {"NO/SUCH", false, Cause::no_folder}, {"NO/SUCH", true, Cause::no_folder},
        {"DIR", true, Cause::is_folder},      {"F/X", false, Cause::not_folder},
        {"L", false, Cause::too_many_links},
    };
    std::filesystem::create_symlink("L", "L");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.write ? " for writing" : ""));
        const OpenFile f = c.write ? files->open_write(c.name) : files->open_read(c.name);
        EXPECT_FALSE(f);
        EXPECT_EQ(f.why().cause, c.cause);
        EXPECT_NE(f.why().code, 0);
    }
    // The system's folders are refused at the open: nothing reads them.
    if (GetParam().name == std::string("System")) {
        EXPECT_EQ(files->open_read("DIR").why().cause, Cause::is_folder);
    }
}

// The system's files put a regular file on its disk with the system's own
// sync (fsync), so that recvel's done means the file is there; a file
// system that cannot is a failed sync.  procfs takes writes to a process's
// name but keeps no disk: EINVAL.
TEST(SystemFiles, SyncOfARegularFileIsTheSystemsOwn) {
    const std::unique_ptr<Files> files = make_system_files();
    OpenFile comm = files->open_write("/proc/self/comm");
    ASSERT_TRUE(comm);
    EXPECT_FALSE(comm->sync());
    EXPECT_TRUE(comm->failed());
}

INSTANTIATE_TEST_SUITE_P(Each, FilesContract,
                         ::testing::Values(Maker{"System", make_system_files},
                                           Maker{"Stdio",
                                                 [] { return std::make_unique<StdioFiles>(); }}),
                         CaseName());

}  // namespace
}  // namespace bklink::testing
