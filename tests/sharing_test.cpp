// The output as other users, shared folders, mounts and full disks meet it:
// nobody is let in through it, no old file is lost to it, and it writes
// wherever a plain open would. Other users are raw uids, set in the child
// that runs the tool; mounts are made in this test's own mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support.h"

namespace {

const int USER = 4000;          // runs the tool
const int OTHER = 4001;         // owns files the user may write
const int FOLDER_OWNER = 4002;  // owns the shared folder

struct Tool {
    const char *name;
    const char *path;
};

void PrintTo(const Tool &tool, std::ostream *out)
{
    *out << tool.name;
}

// A picture big enough that its raster is mapped and takes several writes.
std::string big_input()
{
    std::string raster(static_cast<size_t>(3000) * 375, '\0');
    for (size_t i = 0; i < raster.size(); ++i)
        raster[i] = static_cast<char>(i * 7 + 1);
    return bid(3000, 3000, raster);
}

struct stat status_of(const std::string &path)
{
    struct stat info = {};
    lstat(path.c_str(), &info);
    return info;
}

std::string shell(const std::string &command)
{
    Outcome run = run_tool("sh", {"-c", command}, "/");
    return run.out + run.err;
}

// A folder the other users can reach, with the input, the picture the tool
// makes of it (`want`), and a copy of the tool they may run.
class Sharing : public ::testing::TestWithParam<Tool> {
protected:
    ScratchDir dir;
    std::string tool, want;

    void SetUp() override
    {
        for (const std::string &why : {why_no_other_users(), why_no_giving_files_away()})
            if (!why.empty())
                GTEST_SKIP() << why;
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // LeakSanitizer cannot run under strace
        chmod(dir.path.c_str(), 0755);
        tool = dir.at("tool");
        std::filesystem::copy_file(GetParam().path, tool);
        chmod(tool.c_str(), 0755);
        write_file(dir.at("in.bid"), big_input());
        chmod(dir.at("in.bid").c_str(), 0644);
        ASSERT_EQ(run_tool(tool, {"in", "want"}, dir.path).status, 0);
        want = read_file(dir.at("want.bid"));
        std::filesystem::remove(dir.at("want.bid"));
    }

    std::string folder(const std::string &name, mode_t mode, int owner)
    {
        std::filesystem::create_directory(dir.at(name));
        EXPECT_EQ(chown(dir.at(name).c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)), 0) << name;
        chmod(dir.at(name).c_str(), mode);
        return dir.at(name);
    }

    std::string file(const std::string &name, const std::string &bytes, mode_t mode, int owner)
    {
        write_file(dir.at(name), bytes);
        EXPECT_EQ(chown(dir.at(name).c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)), 0) << name;
        chmod(dir.at(name).c_str(), mode);
        return dir.at(name);
    }
};

RunOptions as(int uid)
{
    RunOptions options;
    options.uid = uid;
    options.gid = uid;
    return options;
}

// The lock on the kernel's protection levels that every suite of these
// tests on the machine takes (CI runs its cross-built suites at once, and
// CTest's RESOURCE_LOCK orders the tests of one run alone), on the level's
// own file in /proc, which each suite sees and none leaves behind:
// exclusive while a level is changed, shared by a test whose outcome
// depends on the levels.
struct LevelsLock {
    int fd;
    explicit LevelsLock(int how) : fd(open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC))
    {
        if (fd >= 0)
            flock(fd, how);
    }
    ~LevelsLock()
    {
        if (fd >= 0)
            close(fd);
    }
};

// This process's mounts are its own, so that nothing mounted here is seen
// or left elsewhere.
bool own_mounts()
{
    static int done = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return done;
}

// A small tmpfs, unmounted when the test ends.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    SmallDisk(const std::string &at, const char *size) : path(at)
    {
        std::filesystem::create_directory(path);
        mounted = own_mounts() && mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallDisk()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    // Takes every free block but `spare` bytes' worth.
    void fill(const std::string &name, int64_t spare)
    {
        std::string block(4096, 'f');
        std::ofstream filler(path + "/" + name, std::ios::binary);
        for (int64_t i = 0; filler.good(); ++i) {
            filler.write(block.data(), 4096);
            filler.flush();
        }
        filler.close();
        if (spare > 0)
            std::filesystem::resize_file(path + "/" + name,
                                         std::filesystem::file_size(path + "/" + name) - static_cast<uint64_t>(spare));
    }
};

bool strace_works()
{
    return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

size_t entries(const std::string &folder)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Another user's file in a sticky folder cannot be renamed over: it is
// written in place, from memory, with no temporary file whose name the
// folder's owner could swap, and the file is opened by its name once.
TEST_P(Sharing, AnotherUsersFileInAStickyFolderIsWrittenInPlaceAlone)
{
    if (!strace_works())
        GTEST_SKIP() << "strace is not available";
#ifdef VEX_TSAN
    GTEST_SKIP() << "ThreadSanitizer's runtime makes a file of its own with O_EXCL at start, which the trace "
                    "cannot tell from the tool's";
#endif
    folder("shared", 01777, FOLDER_OWNER);
    std::string theirs = file("shared/theirs.bid", std::string(5000, 'x'), 0666, OTHER);
    file("secret", "the user's secret", 0600, USER);
    ScratchDir traces;
    chmod(traces.path.c_str(), 0777);
    RunOptions options = as(USER);
    options.prefix = {"strace", "-f", "-o", traces.at("trace"), "-e", "trace=openat,open,creat"};
    Outcome run = run_tool(tool, {"in", "shared/theirs"}, dir.path, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(theirs) == want);
    EXPECT_EQ(status_of(theirs).st_uid, static_cast<uid_t>(OTHER));
    EXPECT_EQ(entries(dir.at("shared")), 1u);
    std::string trace = read_file(traces.at("trace"));
    EXPECT_EQ(trace.find("O_EXCL"), std::string::npos) << trace;
    size_t opens = 0;
    for (size_t at = trace.find("theirs.bid"); at != std::string::npos; at = trace.find("theirs.bid", at + 1))
        ++opens;
    EXPECT_EQ(opens, 1u) << trace;
}

// The same on a disk with no room for a second copy: in place needs none.
TEST_P(Sharing, AStickyFolderOutputNeedsNoRoomForACopy)
{
    SmallDisk disk(dir.at("disk"), "size=2m");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_EQ(chown(disk.path.c_str(), FOLDER_OWNER, FOLDER_OWNER), 0);
    chmod(disk.path.c_str(), 01777);
    std::string theirs = file("disk/theirs.bid", std::string(want.size(), 'x'), 0666, OTHER);
    disk.fill("filler", 0);
    Outcome run = run_tool(tool, {"in", "disk/theirs"}, dir.path, as(USER));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(theirs) == want);
    EXPECT_EQ(entries(disk.path), 2u);
}

// Other users cannot open the temporary file of a 0600 output at any
// moment: it is made 0600, and is held here just before its mode is set.
TEST_P(Sharing, TheTemporaryFileIsNeverOpenToOthers)
{
    if (!strace_works())
        GTEST_SKIP() << "strace is not available";
    std::string mine = folder("mine", 0755, USER);
    file("mine/out.bid", "old", 0600, USER);
    int watch = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(watch, mine.c_str(), IN_CREATE);
    RunOptions options = as(USER);
    options.umask = 0;
    options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "trace=fchmod", "-e",
                      "inject=fchmod:delay_enter=700000"};
    Outcome run;
    std::thread runner([&] { run = run_tool(tool, {"in", "mine/out"}, dir.path, options); });
    struct pollfd ready = {watch, POLLIN, 0};
    bool seen = poll(&ready, 1, 10000) == 1;
    usleep(100000);
    std::string temp;
    for (const std::string &name : ScratchDir::names_in(mine))
        if (name != "out.bid")
            temp = mine + "/" + name;
    mode_t mode = status_of(temp).st_mode & 07777;
    RunOptions other = as(OTHER);
    Outcome peek = run_tool("cat", {temp}, "/", other);
    runner.join();
    close(watch);
    ASSERT_TRUE(seen && !temp.empty()) << "the temporary file never showed";
    EXPECT_EQ(mode, 0600u);
    EXPECT_NE(peek.status, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(mine + "/out.bid") == want);
    EXPECT_EQ(status_of(mine + "/out.bid").st_mode & 07777, 0600u);
}

// The output's name is opened only as a path (O_PATH), never with O_CREAT,
// so that looking makes nothing and opens nothing for writing; the file
// looked at is then opened for writing through that descriptor. The
// kernel's protection of planted files and FIFOs, which only an open with
// O_CREAT meets, is kept all the same: as the kernel has it, and at its
// strictest where /proc cannot tell.
TEST_P(Sharing, PlantedFilesMeetTheKernelsProtection)
{
    LevelsLock levels(LOCK_SH);
    if (!strace_works())
        GTEST_SKIP() << "strace is not available";
    folder("shared", 01777, 0);
    file("shared/planted.bid", "planted", 0666, OTHER);
    ASSERT_EQ(mkfifo(dir.at("shared/fifo.bid").c_str(), 0666), 0);
    ASSERT_EQ(chown(dir.at("shared/fifo.bid").c_str(), OTHER, OTHER), 0);
    ScratchDir traces;
    RunOptions options;
    options.prefix = {"strace", "-f", "-o", traces.at("trace"), "-e", "trace=openat"};
    file("out.bid", "old", 0644, 0);
    ASSERT_EQ(run_tool(tool, {"in", "out"}, dir.path, options).status, 0);
    std::ifstream trace(traces.at("trace"));
    std::string line, named, reopened;
    while (std::getline(trace, line)) {
        if (line.find("\"out.bid\"") != std::string::npos)
            named += line + "\n";
        if (line.find("\"/proc/self/fd/") != std::string::npos && line.find("O_WRONLY") != std::string::npos)
            reopened = line;
    }
    EXPECT_NE(named.find("O_PATH"), std::string::npos) << named;
    EXPECT_EQ(named.find("O_CREAT"), std::string::npos) << named;
    EXPECT_EQ(named.find("O_WRONLY"), std::string::npos) << named;
    EXPECT_NE(reopened, "");

#ifndef VEX_SANITIZED
    // Without /proc, even root is kept from them, as the strictest
    // protection would keep it.
    if (own_mounts()) {
        RunOptions hidden;
        hidden.prefix = {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
        for (std::string name : {"shared/planted", "shared/fifo"}) {
            Outcome run = run_tool(tool, {"in", name}, dir.path, hidden);
            EXPECT_EQ(run.status, 1) << name;
            EXPECT_EQ(run.err, "\n\tfile: " + name + ".bid cannot be created.\n");
        }
        EXPECT_EQ(read_file(dir.at("shared/planted.bid")), "planted");
    }
#endif
    if (read_file("/proc/sys/fs/protected_regular").substr(0, 1) == "0" ||
        read_file("/proc/sys/fs/protected_fifos").substr(0, 1) == "0")
        GTEST_SKIP() << "fs.protected_regular or fs.protected_fifos is off on this machine";
    for (std::string name : {"shared/planted", "shared/fifo"}) {
        Outcome run = run_tool(tool, {"in", name}, dir.path, as(USER));
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.err, "\n\tfile: " + name + ".bid cannot be created.\n");
    }
    EXPECT_EQ(read_file(dir.at("shared/planted.bid")), "planted");
}

// Through a link the kernel protects the file the links end at as it does a
// name, on the folder holding it: each is written or refused as the user's
// own open with O_CREAT has it, and where /proc cannot tell, refused.
TEST_P(Sharing, LinkedPlantedFilesMeetTheKernelsProtectionAsNamesDo)
{
    LevelsLock levels(LOCK_SH);
    folder("shared", 01777, FOLDER_OWNER);
    write_file(dir.at("small.bid"), bid(8, 2, bytes({0x81, 0x42})));
    ASSERT_EQ(run_tool(tool, {"small", "small-want"}, dir.path).status, 0);
    std::string small = read_file(dir.at("small-want.bid"));
    std::string theirs = file("shared/theirs.bid", "theirs", 0666, OTHER);
    ASSERT_EQ(mkfifo(dir.at("shared/fifo.bid").c_str(), 0666), 0);
    ASSERT_EQ(chown(dir.at("shared/fifo.bid").c_str(), OTHER, OTHER), 0);
    // The FIFO's own reader, so that no open of it waits.
    int reader = open(dir.at("shared/fifo.bid").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (std::string name : {"theirs", "fifo"}) {
        std::string link = "shared/to-" + name + ".bid";
        std::filesystem::create_symlink(name + ".bid", dir.at(link));
        ASSERT_EQ(lchown(dir.at(link).c_str(), USER, USER), 0);
        Outcome plain = run_tool("sh", {"-c", ": >> " + link}, dir.path, as(USER));
        Outcome run = run_tool(tool, {"small", link}, dir.path, as(USER));
        EXPECT_EQ(run.status, plain.status == 0 ? 0 : 1) << link << ": " << run.err << plain.err;
        EXPECT_EQ(run.err, plain.status == 0 ? "" : "\n\tfile: " + link + " cannot be created.\n");
        std::string got = name == "theirs" ? read_file(theirs) : std::string(4096, '\0');
        if (name == "fifo")
            got.resize(static_cast<size_t>(std::max<ssize_t>(read(reader, &got[0], got.size()), 0)));
        EXPECT_EQ(got, plain.status == 0 ? small : name == "theirs" ? "theirs" : "") << link;
#ifndef VEX_SANITIZED
        if (own_mounts()) {
            RunOptions hidden;
            hidden.prefix = {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
            run = run_tool(tool, {"in", link}, dir.path, hidden);
            EXPECT_EQ(run.status, 1) << link;
            EXPECT_EQ(run.err, "\n\tfile: " + link + " cannot be created.\n");
        }
#endif
    }
    close(reader);
    EXPECT_EQ(status_of(theirs).st_uid, static_cast<uid_t>(OTHER));
    EXPECT_EQ(entries(dir.at("shared")), 4u);
}

// A name removed between the look and the user's open is looked at afresh,
// never made by that open: a run that fails later leaves nothing there.
TEST_P(Sharing, ANameRemovedWhileLookedAtIsNotMade)
{
    if (!strace_works())
        GTEST_SKIP() << "strace is not available";
    file("out.bid", "old", 0644, 0);
    int watch = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(watch, dir.at("in.bid").c_str(), IN_OPEN);
    // From the look at out.bid to the open after it, 1.2 s; the image is
    // longer than the file size limit allows.
    RunOptions options;
    options.prefix = {"strace", "-f", "-o", "/dev/null", "-P", "out.bid", "-e",
                      "trace=?newfstatat,?fstatat64,?statx,openat", "-e",
                      "inject=?newfstatat,?fstatat64,?statx:delay_exit=600000", "-e", "inject=openat:delay_enter=600000"};
    options.file_size_limit = 1000;
    options.ignore_sigxfsz = true;
    Outcome run;
    std::thread runner([&] { run = run_tool(tool, {"in", "out"}, dir.path, options); });
    struct pollfd ready = {watch, POLLIN, 0};
    bool seen = poll(&ready, 1, 10000) == 1;
    usleep(600000);
    bool removed = std::filesystem::remove(dir.at("out.bid"));
    runner.join();
    close(watch);
    ASSERT_TRUE(seen && removed);
    // strace first says where the name it watches leads.
    std::string err = run.err.rfind("strace: ", 0) == 0 ? run.err.substr(run.err.find('\n') + 1) : run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(err, "\n\tfile: out.bid cannot be written.\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "tool"}));
}

std::string access_of(const std::string &path)
{
    return shell("cd '" + std::filesystem::path(path).parent_path().string() + "' && getfacl -n '" +
                 std::filesystem::path(path).filename().string() + "' && getfattr -d -m '^user\\.' '" +
                 std::filesystem::path(path).filename().string() + "' && lsattr '" +
                 std::filesystem::path(path).filename().string() + "' | cut -d' ' -f1");
}

// Replacing keeps who may read and write the file: owner, group, mode, ACL,
// user.* attributes and flags. The grantee of an ACL, who cannot give the
// file back to its owner, writes it in place instead.
TEST_P(Sharing, OwnerAclAttributesAndFlagsAreKept)
{
    if (std::system("setfacl --version >/dev/null 2>&1 && setfattr --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setfacl and setfattr (acl, attr) are not installed";
    folder("open", 0777, 0);
    std::string path = file("open/out.bid", "old", 0640, OTHER);
    shell("setfacl -m u:" + std::to_string(USER) + ":rw '" + path + "' && setfattr -n user.note -v kept '" + path +
          "' && chattr +d '" + path + "'");
    std::string before = access_of(path);
    ASSERT_NE(before.find("user:4000:rw-"), std::string::npos) << before;
    ASSERT_NE(before.find("user.note"), std::string::npos) << before;

    // Root replaces it, with everything it had.
    ino_t inode = status_of(path).st_ino;
    Outcome run = run_tool(tool, {"in", "open/out"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(status_of(path).st_ino, inode);
    EXPECT_EQ(access_of(path), before);
    EXPECT_EQ(status_of(path).st_uid, static_cast<uid_t>(OTHER));
    EXPECT_TRUE(read_file(path) == want);

    // The grantee writes it in place: still the owner's, with its ACL.
    write_file(path, "old");
    inode = status_of(path).st_ino;
    run = run_tool(tool, {"in", "open/out"}, dir.path, as(USER));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(status_of(path).st_ino, inode);
    EXPECT_EQ(status_of(path).st_uid, static_cast<uid_t>(OTHER));
    EXPECT_EQ(access_of(path), before);
    EXPECT_TRUE(read_file(path) == want);
    EXPECT_EQ(entries(dir.at("open")), 1u);
    shell("chattr -d '" + path + "'");
}

// A new output in a folder with a default ACL gets what a plain open with
// mode 0666 gives there, as touch shows: the default ACL limited by 0666,
// the umask not applied. The same in a folder the user may write but not
// read, and for a file made through a link that leads nowhere yet.
TEST_P(Sharing, ANewFileInAFolderWithADefaultAclGetsWhatAPlainOpenGives)
{
    if (std::system("setfacl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setfacl (acl) is not installed";
    struct Case {
        const char *acl;
        mode_t umask, folder_mode;
    } cases[] = {
        {"d:u::rw,d:g::-,d:o::-", 022, 0755},
        {"d:u:2000:rw", 077, 0755},
        {"d:u::rwx,d:g::rx,d:g:2001:rwx,d:m::rwx,d:o::r", 0, 0755},
        {"d:u:2000:rw,d:o::rw", 027, 0333},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string name = "acl" + std::to_string(++i);
        std::string where = folder(name, c.folder_mode, USER);
        ASSERT_EQ(shell("setfacl -m '" + std::string(c.acl) + "' '" + where + "' && echo set"), "set\n") << c.acl;
        std::filesystem::create_symlink(name + "/made.bid", dir.at(name + "-link.bid"));
        RunOptions options = as(USER);
        options.umask = c.umask;
        ASSERT_EQ(run_tool("touch", {name + "/plain"}, dir.path, options).status, 0) << c.acl;
        std::string plain = shell("stat -c %A '" + where + "/plain' && getfacl -n -p --omit-header '" + where + "/plain'");
        for (std::string made : {name + "/new", name + "-link"}) {
            Outcome run = run_tool(tool, {"in", made}, dir.path, options);
            EXPECT_EQ(run.status, 0) << c.acl << " " << made << run.err;
        }
        for (const char *made : {"/new.bid", "/made.bid"})
            EXPECT_EQ(shell("stat -c %A '" + where + made + "' && getfacl -n -p --omit-header '" + where + made + "'"),
                      plain)
                << c.acl << " " << made;
        EXPECT_EQ(entries(where), 3u) << c.acl;
    }
}

// The same without /proc, in a folder the user may write but not read: the
// kernel gives the new file its mode and ACL, as it gives touch's.
TEST_P(Sharing, ANewFileGetsWhatAPlainOpenGivesWithoutProc)
{
#ifdef VEX_SANITIZED
    GTEST_SKIP() << "the sanitizers cannot run without /proc";
#endif
    if (std::system("setfacl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setfacl (acl) is not installed";
    if (!own_mounts())
        GTEST_SKIP() << "no mount namespace here";
    std::string where = folder("acl", 0300, USER);
    ASSERT_EQ(shell("setfacl -m d:u::rw,d:g::-,d:o::-,d:u:2000:rw '" + where + "' && echo set"), "set\n");
    std::filesystem::create_symlink("acl/made.bid", dir.at("link.bid"));
    RunOptions hidden;
    hidden.umask = 022;
    hidden.prefix = {"unshare", "-m", "sh", "-c",
                     "mount -t tmpfs none /proc && exec setpriv --reuid=4000 --regid=4000 --clear-groups \"$0\" \"$@\""};
    ASSERT_NE(run_tool("sh", {"-c", "test -e /proc/self"}, "/", hidden).status, 0) << "/proc is still there";
    ASSERT_EQ(run_tool("touch", {"acl/plain"}, dir.path, hidden).status, 0);
    for (std::string made : {"acl/new", "link"}) {
        Outcome run = run_tool(tool, {"in", made}, dir.path, hidden);
        EXPECT_EQ(run.status, 0) << made << run.err;
    }
    std::string plain = shell("stat -c '%A %u' '" + where + "/plain' && getfacl -n -p --omit-header '" + where + "/plain'");
    EXPECT_NE(plain.find("other::---"), std::string::npos) << plain;
    for (const char *made : {"/new.bid", "/made.bid"})
        EXPECT_EQ(shell("stat -c '%A %u' '" + where + made + "' && getfacl -n -p --omit-header '" + where + made + "'"),
                  plain)
            << made;
    EXPECT_EQ(entries(where), 3u);
}

// What the old file has that cannot be read (an I/O error), or that its
// file system answers it keeps none of while the new file beside it shows
// the file system does keep them, is no reason to drop it: the file is
// written in place, and keeps its ACL, user.* attributes and flags.
TEST_P(Sharing, UnreadableAttributesKeepTheFileInPlace)
{
    if (!strace_works())
        GTEST_SKIP() << "strace is not available";
    if (std::system("setfacl --version >/dev/null 2>&1 && setfattr --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setfacl and setfattr (acl, attr) are not installed";
    struct Case {
        const char *name, *call, *error;
    } cases[] = {
        {"flags that cannot be read", "ioctl", "EIO"},
        {"flags said not to be kept", "ioctl", "ENOTTY"},
        {"attributes said not to be kept", "flistxattr", "EOPNOTSUPP"},
        {"attributes that cannot be listed", "flistxattr", "EIO"},
    };
    for (const Case &c : cases) {
        std::string path = file("flagged.bid", "old", 0640, OTHER);
        if (std::system(("chattr +d '" + path + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "chattr +d does not work here";
        shell("setfacl -m u:" + std::to_string(USER) + ":r '" + path + "' && setfattr -n user.note -v kept '" + path + "'");
        std::string before = access_of(path);
        ino_t inode = status_of(path).st_ino;
        // Only the calls on the old file fail (-P): the new file's are answered.
        RunOptions options;
        options.prefix = {"strace", "-qq", "-f", "-o", "/dev/null", "-P", path, "-e", std::string("trace=") + c.call,
                          "-e", std::string("inject=") + c.call + ":error=" + c.error};
        Outcome run = run_tool(tool, {"in", "flagged"}, dir.path, options);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(status_of(path).st_ino, inode) << c.name << ": replaced, with what it had unknown";
        EXPECT_TRUE(read_file(path) == want) << c.name;
        EXPECT_EQ(access_of(path), before) << c.name;
        shell("chattr -d '" + path + "'");
        std::filesystem::remove(path);
    }
}

// Every flag the old file has that its owner may set and the file system
// keeps (chattr's A, d, S, s, u, x, j and the like) is given to the new file,
// or the file is written in place with them.
TEST_P(Sharing, EveryFlagOfTheOldFileIsKept)
{
    int tried = 0;
    for (const char *flag : {"A", "c", "C", "d", "j", "m", "s", "S", "t", "u", "x"}) {
        std::string path = file("flagged.bid", "old", 0644, 0);
        if (shell_status("chattr +" + std::string(flag) + " '" + path + "' 2>/dev/null") != 0) {
            std::filesystem::remove(path);
            continue;
        }
        ++tried;
        std::string before = shell("lsattr '" + path + "' | cut -d' ' -f1");
        Outcome run = run_tool(tool, {"in", "flagged"}, dir.path);
        EXPECT_EQ(run.status, 0) << flag << ": " << run.err;
        EXPECT_TRUE(read_file(path) == want) << flag;
        EXPECT_EQ(shell("lsattr '" + path + "' | cut -d' ' -f1"), before) << flag;
        shell("chattr -" + std::string(flag) + " '" + path + "'");
        std::filesystem::remove(path);
    }
    if (tried == 0)
        GTEST_SKIP() << "chattr sets none of these flags here";
}

// A file system made here, in this test's own mount namespace, unmounted
// when the test ends.
struct LoopDisk {
    std::string path, made;
    LoopDisk(const ScratchDir &dir, const std::string &size, const std::string &mkfs)
        : path(dir.at("loop"))
    {
        std::string image = dir.at("loop.img");
        std::filesystem::create_directory(path);
        if (own_mounts())
            made = shell("truncate -s " + size + " '" + image + "' && " + mkfs + " '" + image +
                         "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + path + "' && echo mounted");
    }
    bool mounted() const { return made.find("mounted") != std::string::npos; }
    ~LoopDisk()
    {
        if (mounted())
            umount2(path.c_str(), MNT_DETACH);
    }
};

// On ext4 with 1 KiB blocks, an old file full of user.* attributes in a
// folder with a long default ACL: the ACL the new file inherits goes before
// the old file's attributes come, so they find the room they had.
TEST_P(Sharing, AttributesThatFillTheBlockAreKept)
{
    if (std::system("setfacl --version >/dev/null 2>&1 && setfattr --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setfacl and setfattr (acl, attr) are not installed";
    LoopDisk disk(dir, "64M", "mkfs.ext4 -q -b 1024 -I 256");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot make and mount an ext4 file system here: " << disk.made;
    std::string path = disk.path + "/out.bid";
    write_file(path, "old");
    std::string value(100, 'v');
    int kept = 0;
    while (setxattr(path.c_str(), ("user.a" + std::to_string(kept)).c_str(), value.data(), value.size(), 0) == 0)
        ++kept;
    ASSERT_GT(kept, 5);
    std::string acl = "d:u::rw,d:g::r,d:o::-";
    for (int uid = 5000; uid < 5040; ++uid)
        acl += ",d:u:" + std::to_string(uid) + ":r";
    ASSERT_EQ(shell("setfacl -m '" + acl + "' '" + disk.path + "' && echo set"), "set\n");
    std::string before = shell("getfattr -d -m - '" + path + "' | tail -n +2");
    Outcome run = run_tool(tool, {"in", "loop/out"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(path) == want);
    EXPECT_EQ(shell("getfattr -d -m - '" + path + "' | tail -n +2"), before);
}

// btrfs: writing over a file whose blocks a reflinked copy shares needs new
// room for every block, reserved or not, so a file that could only be
// written in place is refused untouched rather than torn by a full disk.
TEST_P(Sharing, OnBtrfsAFileIsNeverWrittenInPlace)
{
    LoopDisk disk(dir, "128M", "mkfs.btrfs -q");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot make and mount a btrfs file system here: " << disk.made;
    std::string closed = disk.path + "/closed", old(static_cast<size_t>(want.size()), 'o');
    std::filesystem::create_directory(closed);
    write_file(closed + "/out.bid", old);
    ASSERT_EQ(shell("cp --reflink=always '" + closed + "/out.bid' '" + disk.path + "/copy' && sync && echo copied"),
              "copied\n");
    // Full but for less than the file: room enough to reserve, not to write.
    shell("head -c 300M /dev/zero > '" + disk.path + "/filler' 2>/dev/null; sync; truncate -s -600K '" + disk.path +
          "/filler'; sync");
    ASSERT_EQ(std::system(("chattr +i '" + closed + "'").c_str()), 0);
    Outcome run = run_tool(tool, {"in", "loop/closed/out"}, dir.path);
    EXPECT_EQ(shell_status("chattr -i '" + closed + "'"), 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: loop/closed/out.bid cannot be written.\n");
    EXPECT_TRUE(read_file(closed + "/out.bid") == old);
    // A new name there is no file to tear.
    run = run_tool(tool, {"in", "loop/new"}, dir.path);
    EXPECT_TRUE(run.status == 0 || run.err == "\n\tfile: loop/new.bid cannot be written.\n") << run.err;
}

// A full disk fails the run with the old output byte for byte as it was,
// whether it would have been replaced or written in place.
TEST_P(Sharing, AFullDiskLeavesTheOldOutput)
{
    SmallDisk disk(dir.at("disk"), "size=1m");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string old(200000, 'o');
    file("disk/out.bid", old, 0644, 0);
    std::filesystem::create_directory(disk.path + "/closed");
    file("disk/closed/out.bid", old, 0644, 0);
    disk.fill("filler", 100000);
    // A folder that takes no new file: the output would be written in place.
    ASSERT_EQ(std::system(("chattr +i '" + disk.path + "/closed'").c_str()), 0);
    for (std::string name : {"disk/out", "disk/closed/out"}) {
        Outcome run = run_tool(tool, {"in", name}, dir.path);
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.err, "\n\tfile: " + name + ".bid cannot be written.\n") << name;
        EXPECT_TRUE(read_file(dir.at(name + ".bid")) == old) << name;
    }
    EXPECT_EQ(shell_status("chattr -i '" + disk.path + "/closed'"), 0);
    EXPECT_EQ(ScratchDir::names_in(disk.path), (std::vector<std::string>{"closed", "filler", "out.bid"}));
    EXPECT_EQ(entries(disk.path + "/closed"), 1u);
}

// Over quota (a btrfs qgroup): as for a full disk, the run fails with the
// old output whole, replaced or in place.
TEST(Quota, OverQuotaLeavesTheOldOutput)
{
    if (!own_mounts())
        GTEST_SKIP() << "no mount namespace here";
    ScratchDir dir;
    std::string image = dir.at("image"), disk = dir.at("disk"), sub = disk + "/sub";
    std::filesystem::create_directory(disk);
    std::string made = shell("truncate -s 128M '" + image + "' && mkfs.btrfs -q '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + disk +
                             "' && btrfs quota enable '" + disk + "' && btrfs subvolume create '" + sub +
                             "' >/dev/null && btrfs qgroup limit 1M '" + sub + "' && echo ready");
    if (made.find("ready") == std::string::npos)
        GTEST_SKIP() << "no btrfs with quota groups here: " << made;
    std::string old(100000, 'o');
    std::filesystem::create_directory(sub + "/closed");
    write_file(sub + "/out.bid", old);
    write_file(sub + "/closed/out.bid", old);
    shell("sync; chattr +i '" + sub + "/closed'");
    write_file(dir.at("in.bid"), big_input());
    for (const char *tool : {VEXCROP, VEXTURN}) {
        for (std::string name : {"disk/sub/out", "disk/sub/closed/out"}) {
            Outcome run = run_tool(tool, {"in", name}, dir.path);
            EXPECT_EQ(run.status, 1) << tool << " " << name;
            EXPECT_EQ(run.err, "\n\tfile: " + name + ".bid cannot be written.\n") << tool << " " << name;
            EXPECT_TRUE(read_file(dir.at(name + ".bid")) == old) << tool << " " << name;
        }
    }
    EXPECT_EQ(ScratchDir::names_in(sub), (std::vector<std::string>{"closed", "out.bid"}));
    shell("chattr -i '" + sub + "/closed'");
    umount2(disk.c_str(), MNT_DETACH);
}

// With no descriptor left for the folder, the run fails before writing
// rather than writing in place. With /proc hidden, an output reached through
// a link is still replaced where the link leads, and a failed run through a
// dangling link leaves no file.
TEST_P(Sharing, NoProcAndNoDescriptorsSwitchNothingSilently)
{
    write_file(dir.at("small.bid"), bid(8, 2, "\x81\x42"));
    file("out.bid", "old", 0644, 0);
    RunOptions few;
    few.prefix = {"prlimit", "--nofile=4", "--"};
    Outcome run = run_tool(tool, {"small", "out"}, dir.path, few);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: out.bid cannot be created.\n");
    EXPECT_EQ(read_file(dir.at("out.bid")), "old");

#ifdef VEX_SANITIZED
    GTEST_SKIP() << "the sanitizers cannot run without /proc";
#endif
    if (!own_mounts())
        GTEST_SKIP() << "no mount namespace here";
    std::filesystem::create_directory(dir.at("real"));
    file("real/target.bid", "old", 0644, 0);
    std::filesystem::create_symlink("real/target.bid", dir.at("link.bid"));
    std::filesystem::create_symlink("real/made.bid", dir.at("dangling.bid"));
    RunOptions hidden;
    hidden.prefix = {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    ASSERT_NE(run_tool("sh", {"-c", "test -e /proc/self"}, "/", hidden).status, 0) << "/proc is still there";
    ino_t inode = status_of(dir.at("real/target.bid")).st_ino;
    run = run_tool(tool, {"in", "link"}, dir.path, hidden);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(status_of(dir.at("real/target.bid")).st_ino, inode) << "written in place";
    EXPECT_TRUE(read_file(dir.at("real/target.bid")) == want);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.at("link.bid")));

    hidden.file_size_limit = 1000;
    hidden.ignore_sigxfsz = true;
    run = run_tool(tool, {"in", "dangling"}, dir.path, hidden);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: dangling.bid cannot be written.\n");
    EXPECT_EQ(ScratchDir::names_in(dir.at("real")), std::vector<std::string>{"target.bid"});
}

// A folder where files can be made but never removed gets no temporary
// file: the existing output is written in place, a new one at its name.
TEST_P(Sharing, AnAppendOnlyFolderCollectsNoTemporaryFiles)
{
    std::string kept = folder("kept", 0755, 0);
    file("kept/out.bid", "old", 0644, 0);
    if (std::system(("chattr +a '" + kept + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +a does not work here";
    Outcome replaced = run_tool(tool, {"in", "kept/out"}, dir.path);
    Outcome made = run_tool(tool, {"in", "kept/new"}, dir.path);
    // A failed run with a new name leaves the file it made there, empty.
    RunOptions limited;
    limited.file_size_limit = 1000;
    Outcome failed = run_tool(tool, {"in", "kept/failed"}, dir.path, limited);
    std::vector<std::string> names = ScratchDir::names_in(kept);
    std::string left = read_file(kept + "/failed.bid");
    EXPECT_EQ(shell_status("chattr -a '" + kept + "'"), 0);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "\n\tfile: kept/failed.bid cannot be written.\n");
    EXPECT_EQ(left, "");
    EXPECT_EQ(names, (std::vector<std::string>{"failed.bid", "new.bid", "out.bid"}));
    EXPECT_TRUE(read_file(kept + "/out.bid") == want);
    EXPECT_TRUE(read_file(kept + "/new.bid") == want);
}

// A file mounted over the output's name cannot be renamed over; it is
// written in place, as a plain open writes it.
TEST_P(Sharing, ABindMountedOutputIsWrittenInPlace)
{
    if (!own_mounts())
        GTEST_SKIP() << "no mount namespace here";
    file("source.bid", "old", 0644, 0);
    file("out.bid", "under the mount", 0644, 0);
    RunOptions bound;
    bound.prefix = {"unshare", "-m", "sh", "-c", "mount --bind source.bid out.bid && exec \"$0\" \"$@\""};
    Outcome run = run_tool(tool, {"in", "out"}, dir.path, bound);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(dir.at("source.bid")) == want);
    EXPECT_EQ(read_file(dir.at("out.bid")), "under the mount");
    EXPECT_EQ(ScratchDir::names_in(dir.path), (std::vector<std::string>{"in.bid", "out.bid", "source.bid", "tool"}));
}

// A closed standard output is held by nothing that can be written: naming
// it through /dev/fd fails as it does for cat.
TEST_P(Sharing, AClosedStandardOutputCannotBeReopened)
{
    Outcome run = run_tool("sh", {"-c", "exec \"$0\" in /dev/./stdout >&-", tool}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: /dev/./stdout cannot be created.\n");
}

// A diagnostic to a reader that has gone still ends with status 1.
TEST_P(Sharing, ADiagnosticToAClosedPipeEndsWithStatusOne)
{
    RunOptions options;
    options.stderr_to_closed_pipe = true;
    Outcome run = run_tool(tool, {"missing", "out"}, dir.path, options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
}

// Everything of a file that decides who may use it, beyond its bytes.
std::string who_may_use(const std::string &path)
{
    struct stat info = status_of(path);
    char acl[1024] = {}, note[64] = {};
    ssize_t acl_size = lgetxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
    ssize_t note_size = lgetxattr(path.c_str(), "user.note", note, sizeof note);
    return std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) +
           " links " + std::to_string(info.st_nlink) + " acl " +
           hex(std::string(acl, acl_size > 0 ? static_cast<size_t>(acl_size) : 0)) + " note " +
           std::string(note, note_size > 0 ? static_cast<size_t>(note_size) : 0);
}

// The user's own file, 0640 with an ACL that shuts others out, and a link
// in a folder another user may write, which leads nowhere yet (to a name in
// t/) or, once that user turns it, to the file.
class TurnedLink : public Sharing {
protected:
    std::string secret, small, small_want;

    void SetUp() override
    {
        Sharing::SetUp();
        if (IsSkipped())
            return;
        if (std::system("setfacl --version >/dev/null 2>&1 && setfattr --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "setfacl and setfattr (acl, attr) are not installed";
        folder("home", 0755, USER);
        folder("t", 0777, USER);
        folder("shared", 0777, OTHER);
        secret = file("home/secret.bid", "the user's secret", 0640, USER);
        ASSERT_EQ(chown(secret.c_str(), USER, 4005), 0);
        ASSERT_EQ(shell("setfacl -m u:4002:r,o::- '" + secret + "' && setfattr -n user.note -v kept '" + secret +
                        "' && echo set"),
                  "set\n");
        point_link_at("../t/new.bid");
        small = file("small.bid", bid(16, 2, "\x81\x42\x24\x18"), 0644, 0);
        ASSERT_EQ(run_tool(tool, {"small", "small-want"}, dir.path).status, 0);
        small_want = read_file(dir.at("small-want.bid"));
        std::filesystem::remove(dir.at("small-want.bid"));
    }

    // As the other user does it: a new link renamed over the old one.
    void point_link_at(const std::string &target)
    {
        std::string made = dir.at("shared/.turning");
        EXPECT_EQ(symlink(target.c_str(), made.c_str()), 0) << target;
        rename(made.c_str(), dir.at("shared/out.bid").c_str());
    }

    // The ordinal of the tool's first open of the link, among its openat calls.
    int open_of_the_link()
    {
        ScratchDir traces;
        chmod(traces.path.c_str(), 0777);
        RunOptions options = as(USER);
        options.prefix = {"strace", "-f", "-o", traces.at("trace"), "-e", "trace=openat"};
        run_tool(tool, {"small", "shared/out"}, dir.path, options);
        std::filesystem::remove(dir.at("t/new.bid"));
        std::ifstream trace(traces.at("trace"));
        std::string line;
        for (int ordinal = 1; std::getline(trace, line);)
            if (line.find("openat(") != std::string::npos && line.find("resumed") == std::string::npos) {
                if (line.find("out.bid\"") != std::string::npos)
                    return ordinal;
                ++ordinal;
            }
        return 0;
    }

    // Runs the tool as the user with `hold` injected, and does `turn` a
    // moment after the first `event` on `watched`.
    Outcome run_turned(const std::string &hold, const std::string &watched, uint32_t event,
                       const std::function<void()> &turn)
    {
        int watch = inotify_init1(0);
        inotify_add_watch(watch, watched.c_str(), event);
        std::thread turner([&] {
            struct pollfd ready = {watch, POLLIN, 0};
            if (poll(&ready, 1, 10000) == 1) {
                usleep(200000);
                turn();
            }
        });
        RunOptions options = as(USER);
        options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + hold};
        Outcome run = run_tool(tool, {"small", "shared/out"}, dir.path, options);
        turner.join();
        close(watch);
        return run;
    }
};

// Turned just after the tool's first look at the link, which led nowhere
// yet (to a name in t/): the name is walked once, so the run makes the new
// file where the link led, and the user's file, which the link now names,
// is neither written nor given to anyone.
TEST_P(TurnedLink, AfterTheLookTheRunFollowsWhatItSaw)
{
    if (!strace_works())
        GTEST_SKIP() << "strace is not available";
    std::string before = who_may_use(secret);
    int open = open_of_the_link();
    ASSERT_GT(open, 0);
    Outcome run = run_turned("openat:delay_exit=800000:when=" + std::to_string(open), small, IN_CLOSE_NOWRITE,
                             [&] { point_link_at("../home/secret.bid"); });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(who_may_use(secret), before);
    EXPECT_EQ(read_file(secret), "the user's secret");
    EXPECT_EQ(read_file(dir.at("t/new.bid")), small_want) << "the turn came too early";
    EXPECT_EQ(ScratchDir::names_in(dir.at("home")), std::vector<std::string>{"secret.bid"});
}

// Turned while the new file waits to be renamed to the name the link led
// to, by a link made there to the user's file: the rename refuses to land
// on it, and the run fails with the file untouched and nothing left.
TEST_P(TurnedLink, BeforeTheRenameNothingIsReplaced)
{
    if (!strace_works())
        GTEST_SKIP() << "strace is not available";
    std::string before = who_may_use(secret);
    Outcome run = run_turned("renameat2:delay_enter=800000:when=1", dir.at("t"), IN_CREATE, [&] {
        EXPECT_EQ(symlink("../home/secret.bid", dir.at("t/new.bid").c_str()), 0);
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: shared/out.bid cannot be written.\n");
    EXPECT_EQ(who_may_use(secret), before);
    EXPECT_EQ(read_file(secret), "the user's secret");
    EXPECT_EQ(ScratchDir::names_in(dir.at("t")), std::vector<std::string>{"new.bid"});
    EXPECT_TRUE(std::filesystem::is_symlink(dir.at("t/new.bid")));
}

// The same race as it comes, without strace: the other user turns the link
// to and fro while the tool runs 400 times, and no run may change who may
// use the file, whichever it writes.
TEST_P(TurnedLink, NoRunOfManyChangesWhoMayUseTheFile)
{
    std::string before = who_may_use(secret);
    std::atomic<bool> done(false);
    std::thread turner([&] {
        for (int i = 0; !done; ++i)
            point_link_at(i % 2 == 0 ? "../home/secret.bid" : "../t/new.bid");
    });
    int replaced = 0, made = 0;
    for (int run = 0; run < 400; ++run) {
        Outcome outcome = run_tool(tool, {"small", "shared/out"}, dir.path, as(USER));
        ASSERT_EQ(outcome.status, 0) << "run " << run << ": " << outcome.err;
        ASSERT_EQ(who_may_use(secret), before) << "run " << run;
        std::string now = read_file(secret);
        ASSERT_TRUE(now == "the user's secret" || now == small_want) << "run " << run;
        replaced += now == small_want;
        made += file_exists(dir.at("t/new.bid"));
        ASSERT_FALSE(now == small_want && file_exists(dir.at("t/new.bid"))) << "run " << run << " made a file it did not write";

        std::filesystem::remove(dir.at("t/new.bid"));
        write_file(secret, "the user's secret");
    }
    done = true;
    turner.join();
    EXPECT_EQ(ScratchDir::names_in(dir.at("t")), std::vector<std::string>{});
    EXPECT_EQ(ScratchDir::names_in(dir.at("home")), std::vector<std::string>{"secret.bid"});
    EXPECT_EQ(entries(dir.at("shared")), 1u);
    RecordProperty("runs that replaced the file", replaced);
    RecordProperty("runs that made the new name", made);
}

// Sets fs.protected_`which` to `level` for the life of the record and puts
// the old level back. The levels are the whole machine's: each test that
// sets one, or whose outcome depends on one, has "KernelLevel" or "Planted"
// in its name, which takes the suite's lock on them (tests/CMakeLists.txt),
// holds the machine's (LevelsLock), and keeps a level no longer than its
// runs need, as every other suite on the machine sees it too.
struct KernelLevel {
    LevelsLock lock{LOCK_EX};
    std::string path, was;
    bool set = false;
    KernelLevel(const char *which, int level) : path(std::string("/proc/sys/fs/protected_") + which)
    {
        // Whether it may be set is found by setting it: the user id tells
        // nothing under fakeroot or in a container.
        was = read_file(path);
        if (was.empty())
            return;
        write_file(path, std::to_string(level) + "\n");
        set = read_file(path) == std::to_string(level) + "\n";
    }
    ~KernelLevel()
    {
        if (!was.empty() && read_file(path) != was)
            write_file(path, was);
    }
};

// A shared sticky folder st/ that anybody may write, owned by a third user,
// beside the user's own folder pics/; a small picture and what the tool
// makes of it.
class KernelLevels : public Sharing {
protected:
    std::string small_want;

    void SetUp() override
    {
        Sharing::SetUp();
        if (IsSkipped())
            return;
        folder("st", 01777, FOLDER_OWNER);
        folder("pics", 0755, USER);
        file("small.bid", bid(16, 2, "\x81\x42\x24\x18"), 0644, 0);
        ASSERT_EQ(run_tool(tool, {"small", "small-want"}, dir.path).status, 0);
        small_want = read_file(dir.at("small-want.bid"));
        file("want.bid", small_want, 0644, 0);
        std::filesystem::remove(dir.at("small-want.bid"));
    }

    // A link or FIFO of `owner` put at `at` in one rename, as its owner would.
    void plant(const std::string &at, const std::string &link_target, int owner)
    {
        std::string made = at + ".planting";
        if (link_target.empty() ? mkfifo(made.c_str(), 0666) != 0 : symlink(link_target.c_str(), made.c_str()) != 0)
            return;
        if (lchown(made.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)) != 0)
            ADD_FAILURE() << "cannot give " << made << " to " << owner;
        if (link_target.empty())
            chmod(made.c_str(), 0666);  // anybody may write it, but for the kernel's protection
        rename(made.c_str(), at.c_str());
    }
};

// Another user's link in the shared sticky folder, made and removed over
// and over while the user (and root) write the name it stands at: with
// fs.protected_symlinks at 1 the kernel follows that link for neither, so
// no run may make its file where the link leads. cat, first, shows the
// kernel's own open keeping to that.
TEST_P(KernelLevels, KernelLevelAFlippingLinkNeverTakesARunElsewhere)
{
    KernelLevel links("symlinks", 1);
    if (!links.set)
        GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    std::string at = dir.at("st/out.bid"), away = dir.at("pics/new.bid");
    std::atomic<bool> done(false);
    std::thread flipper([&] {
        while (!done) {
            plant(at, away, OTHER);
            unlink(at.c_str());
        }
    });
    int refused = 0, created = 0;
    for (int run = 0; run < 400 && !file_exists(away); ++run) {
        RunOptions who = run % 4 == 3 ? RunOptions() : as(USER);
        Outcome outcome = run < 100 ? run_tool("sh", {"-c", "cat small.bid > st/out.bid"}, dir.path, who)
                                    : run_tool(tool, {"small", "st/out"}, dir.path, who);
        EXPECT_TRUE(run < 100 || outcome.status == 0 || outcome.err == "\n\tfile: st/out.bid cannot be created.\n" ||
                    outcome.err == "\n\tfile: st/out.bid cannot be written.\n")
            << "run " << run << ": " << outcome.err;
        (outcome.status == 0 ? created : refused) += run >= 100;
        EXPECT_FALSE(file_exists(away)) << "run " << run << (run < 100 ? " (cat)" : "") << " wrote where the link led";
    }
    done = true;
    flipper.join();
    EXPECT_GT(refused, 0);
    EXPECT_GT(created, 0);
    EXPECT_EQ(ScratchDir::names_in(dir.at("pics")), std::vector<std::string>{});
}

// A FIFO another user plants at the name just after the tool looked there,
// while fs.protected_fifos is 1: the kernel would refuse the user's plain
// open of it, so the run must never open it, and so never wait for a
// reader. Held by strace at the tool's first open naming it, then racing
// without strace; every run under a timeout.
TEST_P(KernelLevels, KernelLevelAPlantedFifoIsNeverOpened)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    std::string at = dir.at("st/out.bid");
    ScratchDir traces;
    chmod(traces.path.c_str(), 0777);
    RunOptions probe = as(USER);
    probe.prefix = {"strace", "-f", "-o", traces.at("trace"), "-e", "trace=openat", "timeout", "-s", "KILL", "10"};
    ASSERT_EQ(run_tool(tool, {"small", "st/out"}, dir.path, probe).status, 0);
    std::filesystem::remove(at);
    // strace counts each process's calls apart: the tool's, not timeout's.
    std::ifstream trace(traces.at("trace"));
    std::map<std::string, int> calls;
    std::string line;
    int first = 0;
    while (first == 0 && std::getline(trace, line))
        if (line.find("openat(") != std::string::npos && line.find("resumed") == std::string::npos) {
            int ordinal = ++calls[line.substr(0, line.find(' '))];
            first = line.find("out.bid\"") != std::string::npos ? ordinal : 0;
        }
    ASSERT_GT(first, 0);

    KernelLevel fifos("fifos", 1);
    if (!fifos.set)
        GTEST_SKIP() << "fs.protected_fifos cannot be set here";
    int watch = inotify_init1(0);
    inotify_add_watch(watch, dir.at("small.bid").c_str(), IN_CLOSE_NOWRITE);
    std::thread planter([&] {
        struct pollfd ready = {watch, POLLIN, 0};
        if (poll(&ready, 1, 10000) == 1) {
            usleep(300000);
            plant(at, "", OTHER);
        }
    });
    RunOptions held = probe;
    held.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=openat:delay_enter=1000000:when=" + std::to_string(first),
                   "timeout", "-s", "KILL", "10"};
    Outcome run = run_tool(tool, {"small", "st/out"}, dir.path, held);
    planter.join();
    close(watch);
    EXPECT_TRUE(run.err == "\n\tfile: st/out.bid cannot be created.\n" ||
                run.err == "\n\tfile: st/out.bid cannot be written.\n")
        << "status " << run.status << (run.signal != 0 ? ", waited for a reader until killed" : "") << ": " << run.err;
    EXPECT_TRUE(status_of(at).st_uid == static_cast<uid_t>(OTHER) && S_ISFIFO(status_of(at).st_mode));
    std::filesystem::remove(at);

    std::atomic<bool> done(false);
    std::thread flipper([&] {
        while (!done) {
            plant(at, "", OTHER);
            unlink(at.c_str());
        }
    });
    RunOptions limited = as(USER);
    limited.prefix = {"timeout", "-s", "KILL", "5"};
    // No ASSERT while the flipper runs: its thread must be joined.
    for (int i = 0; i < 200; ++i) {
        Outcome raced = run_tool(tool, {"small", "st/out"}, dir.path, limited);
        EXPECT_TRUE(raced.status == 0 || raced.status == 1) << "run " << i << " waited for a reader of the planted FIFO";
        if (raced.status != 0 && raced.status != 1)
            break;
        EXPECT_TRUE(raced.status == 0 || raced.err == "\n\tfile: st/out.bid cannot be created.\n" ||
                    raced.err == "\n\tfile: st/out.bid cannot be written.\n")
            << "run " << i << ": " << raced.err;
    }
    done = true;
    flipper.join();
}

// Another user's file or FIFO in the shared sticky folder, which the
// kernel keeps from the user's plain open at level 1, while a look at the
// folder or at the entry fails: what could not be looked at is no leave
// to write it, nor to wait for the FIFO's reader. Every run is refused.
TEST_P(KernelLevels, KernelLevelAFailedLookNeverOpensAPlantedFile)
{
    if (std::string why = why_strace_cannot_show(); !why.empty())
        GTEST_SKIP() << why;
    struct Case {
        const char *name, *at, *calls, *error;
    } cases[] = {
        {"the folder's attributes refused", "st", "?statx", "EPERM"},
        {"the folder's attributes failing", "st", "?statx", "EIO"},
        {"the first look at the entry failing", "st/out.bid", "?newfstatat,?fstatat64,?fstat,?fstat64,?statx",
         "EIO:when=1"},
    };
    for (const char *kind : {"regular", "fifos"}) {
        KernelLevel level(kind, 1);
        if (!level.set)
            GTEST_SKIP() << "fs.protected_" << kind << " cannot be set here";
        for (const Case &c : cases) {
            std::string at = dir.at("st/out.bid"), how = std::string(kind) + ", " + c.name;
            if (std::string(kind) == "regular")
                file("st/out.bid", "planted", 0666, OTHER);
            else
                plant(at, "", OTHER);
            ASSERT_NE(run_tool("sh", {"-c", "cat want.bid > st/out.bid"}, dir.path, as(USER)).status, 0) << how;
            RunOptions options = as(USER);
            options.prefix = {"timeout", "-s", "KILL", "10", "strace", "-qq", "-f", "-o", "/dev/null", "-P", dir.at(c.at),
                              "-e", std::string("trace=") + c.calls, "-e",
                              std::string("inject=") + c.calls + ":error=" + c.error};
            Outcome run = run_tool(tool, {"small", "st/out"}, dir.path, options);
            EXPECT_EQ(run.signal == 0 && run.status != 137, true) << how << ": waited for a reader until killed";
            EXPECT_EQ(run.status, 1) << how;
            EXPECT_EQ(run.err, "\n\tfile: st/out.bid cannot be created.\n") << how;
            EXPECT_EQ(std::string(kind) == "regular" ? read_file(at) : "planted", "planted") << how;
            std::filesystem::remove(at);
        }
    }
}

// Another user's link planted in the shared sticky folder, to a file of
// root's: with fs.protected_symlinks at 1 it is followed neither by the
// shell nor by the tool, for root too.
TEST_P(KernelLevels, KernelLevelAPlantedLinkIsNotFollowedForRoot)
{
    file("precious", "precious", 0644, 0);
    plant(dir.at("st/out.bid"), dir.at("precious"), OTHER);
    KernelLevel links("symlinks", 1);
    if (!links.set)
        GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    EXPECT_NE(run_tool("sh", {"-c", "cat want.bid > st/out.bid"}, dir.path).status, 0);
    Outcome run = run_tool(tool, {"small", "st/out"}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\n\tfile: st/out.bid cannot be created.\n");
    EXPECT_EQ(read_file(dir.at("precious")), "precious");
}

// Links met on the way to the output, each written or refused as the same
// user's `cat want.bid > name` has it, with fs.protected_symlinks at 0 and
// at 1: the kernel guards a link at the end of a name (or one such a link
// leads to) in a sticky folder anybody may write, where neither the
// follower nor the folder's owner owns it, and never a folder's link in the
// middle of a path; a mount with nosymfollow follows no link at all.
TEST_P(KernelLevels, KernelLevelLinksAreFollowedAsCatFollowsThem)
{
    plant(dir.at("st/d"), dir.at("pics"), OTHER);
    plant(dir.at("st/theirs.bid"), dir.at("pics/theirs-target.bid"), OTHER);
    plant(dir.at("st/mine.bid"), dir.at("pics/mine-target.bid"), USER);
    plant(dir.at("st/owners.bid"), dir.at("pics/owners-target.bid"), FOLDER_OWNER);
    plant(dir.at("pics/chain.bid"), "../st/theirs.bid", USER);
    plant(dir.at("st/through.bid"), "d/through-target.bid", OTHER);
    plant(dir.at("pics/via.bid"), "../st/d/via-target.bid", USER);
    std::filesystem::create_directory(dir.at("nsf"));
    bool no_follow = own_mounts() && mount(dir.at("pics").c_str(), dir.at("nsf").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                     mount(nullptr, dir.at("nsf").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSYMFOLLOW, nullptr) == 0;
    plant(dir.at("pics/mine-nsf.bid"), "mine-nsf-target.bid", USER);
    struct Case {
        const char *name, *output, *lands;
    } cases[] = {
        {"a folder's link in the middle, another user's", "st/d/new.bid", "pics/new.bid"},
        {"another user's link at the end", "st/theirs.bid", "pics/theirs-target.bid"},
        {"the user's own link at the end", "st/mine.bid", "pics/mine-target.bid"},
        {"the folder owner's link at the end", "st/owners.bid", "pics/owners-target.bid"},
        {"a link at the end leading to another user's link", "pics/chain.bid", "pics/theirs-target.bid"},
        {"another user's link whose text goes through a folder's link", "st/through.bid", "pics/through-target.bid"},
        {"a link at the end whose text goes through another user's folder link", "pics/via.bid", "pics/via-target.bid"},
        {"a link on a mount with nosymfollow", "nsf/mine-nsf.bid", "pics/mine-nsf-target.bid"},
    };
    for (int level : {0, 1}) {
        KernelLevel links("symlinks", level);
        if (!links.set)
            GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
        for (const Case &c : cases) {
            if (std::string(c.output).rfind("nsf/", 0) == 0 && !no_follow)
                continue;
            std::string lands = dir.at(c.lands), named = std::string(c.output);
            Outcome cat = run_tool("sh", {"-c", "cat want.bid > \"$0\"", named}, dir.path, as(USER));
            bool cat_wrote = read_file(lands) == small_want;
            std::filesystem::remove(lands);
            Outcome run = run_tool(tool, {"small", named}, dir.path, as(USER));
            std::string how = std::string(c.name) + " at level " + std::to_string(level);
            EXPECT_EQ(cat.status == 0, cat_wrote) << how << ": cat wrote elsewhere: " << cat.err;
            EXPECT_EQ(run.status, cat.status == 0 ? 0 : 1) << how << ": " << run.err << " (cat: " << cat.err << ")";
            EXPECT_EQ(run.err, cat.status == 0 ? "" : "\n\tfile: " + named + " cannot be created.\n") << how;
            EXPECT_EQ(read_file(lands), cat.status == 0 ? small_want : "") << how;
            std::filesystem::remove(lands);
        }
    }
    if (no_follow)
        umount2(dir.at("nsf").c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(BothTools, Sharing, ::testing::Values(Tool{"vexcrop", VEXCROP}, Tool{"vexturn", VEXTURN}),
                         [](const ::testing::TestParamInfo<Tool> &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(BothTools, KernelLevels, ::testing::Values(Tool{"vexcrop", VEXCROP}, Tool{"vexturn", VEXTURN}),
                         [](const ::testing::TestParamInfo<Tool> &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(BothTools, TurnedLink, ::testing::Values(Tool{"vexcrop", VEXCROP}, Tool{"vexturn", VEXTURN}),
                         [](const ::testing::TestParamInfo<Tool> &info) { return std::string(info.param.name); });

}  // namespace
