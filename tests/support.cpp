/*
 * Runs command-line tools in forked children under chosen limits, identities and standard streams,
 * and gives tests helpers to build input files, read results and explain mismatches. A typical
 * case creates a scratch folder, writes an input file there, runs a tool with that folder as its
 * working directory, then compares exit status, captured streams and the names left behind. A
 * second group of functions probes the machine for what a test relies on, such as enforced
 * address-space limits or real changes of owner. Those probes run once per process and keep their
 * answer in a function-local static; those that return text use an empty string for "nothing
 * stands in the way".
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

const char *const VEXCROP = VEXCROP_PATH;
const char *const VEXTURN = VEXTURN_PATH;
const char *const BIDTOPBM = BIDTOPBM_PATH;
const char *const PBMTOBID = PBMTOBID_PATH;

namespace {

// Takes ownership of the stream and closes it. The rewind is needed because the child wrote
// through a duplicate descriptor sharing the same file offset, which is left at the end of its
// output.
std::string slurp(FILE *file)
{
    std::string text;
    std::rewind(file);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

}  // namespace

// Exit statuses 125, 126 and 127 can come from the child's own setup rather than the tool:
// identity change refused, folder not entered, program not executed. A tool killed by a signal
// gives status -1 and the signal's number; a normal exit gives signal 0.
Outcome run_tool(const std::string &tool, const std::vector<std::string> &args, const std::string &folder,
             const RunOptions &options)
{
    // Files rather than pipes take the output, so a tool that writes a lot never blocks waiting
    // for the parent to read, and the parent can simply wait first and read afterwards.
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    if (out == nullptr || err == nullptr)
        throw std::runtime_error("tmpfile");
    // With a prefix, its first word becomes the program executed and the tool is merely one of its
    // arguments.
    std::vector<std::string> words = options.prefix;
    words.push_back(tool);
    words.insert(words.end(), args.begin(), args.end());
    // These pointers reach into the strings of words, so words must not change between here and
    // the exec.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    // Pending stdio output is written out before the fork so that the child does not inherit a
    // copy of it.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        umask(options.umask);
        // Limits survive exec. Soft and hard are set alike, so an unprivileged tool cannot raise
        // them again. The file-size limit also covers the temporary files that capture stdout and
        // stderr.
        if (options.file_size_limit != RLIM_INFINITY) {
            struct rlimit limit = {options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.address_space_limit != RLIM_INFINITY) {
            struct rlimit limit = {options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // An ignored signal stays ignored across exec. The tool then sees a write past the size
        // limit fail with EFBIG instead of being killed by SIGXFSZ.
        if (options.ignore_sigxfsz)
            signal(SIGXFSZ, SIG_IGN);
        // Groups go first and the user id last: once the user id is given up, the process no
        // longer has the right to change its groups.
        if (options.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(125);
        if (options.uid >= 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(static_cast<gid_t>(options.gid), static_cast<gid_t>(options.gid),
                                                      static_cast<gid_t>(options.gid)) != 0 ||
             setresuid(static_cast<uid_t>(options.uid), static_cast<uid_t>(options.uid),
                       static_cast<uid_t>(options.uid)) != 0))
            _exit(125);
        // Opened after the folder and identity changes, so a relative path is resolved in the
        // folder and permissions are checked as the tool's user.
        int input = open(options.stdin_path.c_str(), O_RDONLY);
        dup2(input, 0);
        // Without O_CREAT the path must already exist. When it is set, the captured output stays
        // empty.
        int output = options.stdout_path.empty() ? fileno(out) : open(options.stdout_path.c_str(), O_WRONLY);
        dup2(output, 1);
        dup2(fileno(err), 2);
        // Nothing of this process but the three standard streams reaches
        // the tool, so that a limit on descriptors counts its own alone.
        close_range(3, ~0u, 0);
        if (options.close_stderr)
            close(2);
        int ends[2];
        // Closing the read end leaves a pipe nobody can read, so a write to stderr raises SIGPIPE,
        // or fails with EPIPE where that signal is ignored.
        if (options.stderr_to_closed_pipe && pipe(ends) == 0) {
            dup2(ends[1], 2);
            close(ends[0]);
            close(ends[1]);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    Outcome run;
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so pattern
    // holds the real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vextest-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("mkdtemp");
    path = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // A test may have taken write permission from the folder, which would stop its entries from
    // being removed. The error_code overloads report failure without throwing, as a destructor
    // must not.
    std::filesystem::permissions(path, std::filesystem::perms::all, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> ScratchDir::names() const
{
    return names_in(path);
}

// Sorted because directory order is unspecified, which lets callers compare against a fixed list.
// A folder that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> ScratchDir::names_in(const std::string &folder)
{
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// Gives -1 when the shell could not be started or did not exit normally, so -1 never stands for a
// real exit status.
int shell_status(const std::string &command)
{
    int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string; file_exists tells that apart from an
// empty file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// access follows symbolic links, so a dangling link counts as absent.
bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Forks a helper that waits for one event on watch and then alters path at offset at. It exits 0
// when the change was made, 1 when it failed and 2 when no event could be read. Events queue in
// the descriptor, so one raised before the helper starts reading still counts. The caller has to
// reap the returned process.
pid_t meddle_on_event(int watch, const std::string &path, Meddle meddle, off_t at, useconds_t delay_us)
{
    pid_t meddler = fork();
    if (meddler == 0) {
        // Room for one event with the longest usual file name, 255 bytes and its terminator;
        // inotify refuses a read into a buffer too small for the next event.
        char event[sizeof(struct inotify_event) + 256];
        if (read(watch, event, sizeof event) <= 0)
            _exit(2);
        usleep(delay_us);
        if (meddle == TRUNCATE_INPUT)
            _exit(truncate(path.c_str(), at) == 0 ? 0 : 1);
        // Overwrites 29 bytes in place, without the terminating NUL; a short write counts as
        // failure.
        const char other[] = "rows written by somebody else";
        int fd = open(path.c_str(), O_WRONLY);
        _exit(fd >= 0 && pwrite(fd, other, sizeof other - 1, at) == static_cast<ssize_t>(sizeof other - 1) ? 0 : 1);
    }
    return meddler;
}

std::string why_strace_cannot_show()
{
    static const std::string why = [] {
        if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
            return std::string("strace is missing or cannot trace here");
        if (!emulator().empty())
            return "the tools run under " + emulator() + ", whose own system calls strace would see";
        return std::string();
    }();
    return why;
}

namespace {

// Whether a child maps `size` bytes under an address-space limit of
// `limit` bytes.
bool maps_under(size_t size, rlim_t limit)
{
    // The limit is tried in a child because a lowered hard limit could not be raised again by an
    // unprivileged process. The mapping is never touched, so it takes address space but hardly any
    // memory.
    pid_t child = fork();
    if (child == 0) {
        struct rlimit bound = {limit, limit};
        if (limit != RLIM_INFINITY)
            setrlimit(RLIMIT_AS, &bound);
        void *taken = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        _exit(taken == MAP_FAILED ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool address_space_limit_holds()
{
    // A mapping refused under the limit shows the limit only where the same
    // mapping is made without one: a 32-bit emulator may have no room for
    // 1 GiB at all, limit or none.
    static const bool holds = [] {
        // Both sizes exceed the 64 MiB limit. If 1 GiB cannot be mapped even without a limit but
        // 256 MiB can, the answer rests on whether 256 MiB is refused under 64 MiB. If neither
        // fits, nothing can be shown and the answer is false.
        for (size_t size : {size_t{1} << 30, size_t{256} << 20})
            if (maps_under(size, RLIM_INFINITY))
                return !maps_under(size, rlim_t{64} << 20);
        return false;
    }();
    return holds;
}

std::string why_no_other_users()
{
    static const std::string why = [] {
        ScratchDir dir;  // 0700, this user's
        write_file(dir.at("own"), "");
        chmod(dir.at("own").c_str(), 0600);
        // The child leaves through _exit, which skips destructors; otherwise its copy of dir would
        // delete the folder the parent still uses. Exit 0 means the open was refused with EACCES,
        // 2 that the ids could not be changed, 1 that the file opened or failed for another
        // reason.
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            _exit(open(dir.at("own").c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return std::string();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
            return std::string("running a program as another user is refused here (it needs CAP_SETUID)");
        return std::string("a child that changes its user ids still opens this user's own files, as under fakeroot");
    }();
    return why;
}

namespace {

// How a chown of a file to another user comes out: refused, done, or
// answered done while the file keeps its owner.
enum ChownOutcome { CHOWN_REFUSED, CHOWN_DONE, CHOWN_PRETENDED };

ChownOutcome try_chown()
{
    static const ChownOutcome outcome = [] {
        ScratchDir dir;
        std::string path = dir.at("given");
        write_file(path, "");
        if (chown(path.c_str(), 4321, 8765) != 0)
            return CHOWN_REFUSED;
        // fakeroot answers chown and stat from a record of its own; statx
        // made as a system call of this process's own gets the file
        // system's answer.
        struct statx seen = {};
        // Without an answer from statx the new owner is unproven, so it is counted as pretended
        // and the callers report an obstacle.
        if (syscall(SYS_statx, AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID, &seen) != 0)
            return CHOWN_PRETENDED;
        return seen.stx_uid == 4321 ? CHOWN_DONE : CHOWN_PRETENDED;
    }();
    return outcome;
}

}  // namespace

std::string why_no_giving_files_away()
{
    switch (try_chown()) {
    case CHOWN_DONE:
        return "";
    case CHOWN_REFUSED:
        return "giving a file to another user is refused here (it needs CAP_CHOWN)";
    case CHOWN_PRETENDED:
        break;
    }
    return "chown to another user is answered done, but the file keeps its owner, as under fakeroot";
}

// An outright refusal gives an empty string here, unlike in why_no_giving_files_away: a refusal
// that reaches this process reaches the tools too.
std::string why_chown_is_not_the_kernels()
{
    return try_chown() == CHOWN_PRETENDED ? "chown is answered done where the kernel refuses it, as under fakeroot, "
                                            "so a refusal beneath the tools never reaches them"
                                          : "";
}

// The format yields exactly 32 bytes while each number fits four columns: 9 for the size, 15 for
// the words, 5 spaces and 3 closing bytes. A five-digit width makes 33, and the cut to 32 drops
// the final 0x1a.
std::string header_bytes(int width, int height)
{
    char text[64];
    std::snprintf(text, sizeof text, "%4dx%4d Bit Image Data     \r\n\x1a", width, height);
    return std::string(text, 32);
}

// The raster is appended as given, with no check against width and height, so a test can also
// build a file that is too short or too long.
std::string bid(int width, int height, const std::string &raster)
{
    return header_bytes(width, height) + raster;
}

// Each value keeps its low eight bits, and zeros are stored like any other byte, where a plain
// string literal would end at the first one.
std::string bytes(std::initializer_list<int> values)
{
    std::string data;
    for (int value : values)
        data += static_cast<char>(value);
    return data;
}

std::string hex(const std::string &data)
{
    std::string text;
    char cell[4];
    for (size_t i = 0; i < data.size(); ++i) {
        // Without the unsigned cast a byte such as 0xff would be sign-extended to ffffffff and cut
        // to "fff" by the four-byte cell.
        std::snprintf(cell, sizeof cell, "%02x", static_cast<unsigned char>(data[i]));
        text += cell;
        text += (i + 1) % 16 == 0 ? '\n' : ' ';
    }
    return text;
}

std::string describe_difference(const std::string &want, const std::string &got)
{
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        ++at;
    // Starts the dump on a 16-byte row boundary, one row before the difference. For at = 40, (40 -
    // 16) / 16 * 16 gives 16, so byte 40 appears in the second of four rows. When one string is a
    // prefix of the other, at is the shorter length.
    size_t from = at > 16 ? (at - 16) / 16 * 16 : 0;
    std::ostringstream text;
    text << "want " << want.size() << " bytes, got " << got.size() << "; first difference at " << at << "\nwant from "
         << from << ":\n"
         << hex(want.substr(std::min(from, want.size()), 64)) << "\ngot from " << from << ":\n"
         << hex(got.substr(std::min(from, got.size()), 64));
    return text.str();
}

// A marker for CliCase.output meaning that no output file may appear; an empty string there still
// expects an empty file.
const std::string NO_OUTPUT = "\x01no output";

// Cases get a fresh folder each, and the EXPECT checks let later cases run after a failure. The
// tool is given bare names while the files carry .bid. Comparing the full folder listing also
// catches stray temporary files.
void run_cli_cases(const char *tool, const std::vector<CliCase> &cases)
{
    for (const CliCase &c : cases) {
        ScratchDir dir;
        write_file(dir.at("in.bid"), c.input);
        std::vector<std::string> args = {"in", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome run = run_tool(tool, args, dir.path);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        if (c.output == NO_OUTPUT) {
            EXPECT_EQ(dir.names(), std::vector<std::string>{"in.bid"}) << c.name;
        } else {
            std::string got = read_file(dir.at("out.bid"));
            // Compared as a plain bool so that a failure prints the hex dump instead of raw
            // binary.
            EXPECT_TRUE(got == c.output) << c.name << "\n" << describe_difference(c.output, got);
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bid", "out.bid"})) << c.name;
        }
    }
}

// Stops the tool just after it creates a file in dir. The folder must hold two names beforehand,
// so that the temporary file makes three. The child is returned unreaped and possibly still
// stopped, so the caller must resume or kill it and wait for it.
pid_t stop_at_temporary_file(const char *tool, const ScratchDir &dir, bool *caught)
{
    // The watch is in place before the fork, so the creation cannot slip by unseen.
    int watch = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(watch, dir.path.c_str(), IN_CREATE);
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.path.c_str()) != 0)
            _exit(126);
        struct rlimit no_core = {0, 0};  // a core file would be one more name in the folder
        setrlimit(RLIMIT_CORE, &no_core);
        execl(tool, tool, "in", "out", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Waits up to ten seconds for the creation. The signal alone proves little, since kill also
    // succeeds on an exited child not yet reaped; the count of names then confirms that the
    // temporary file is still there.
    struct pollfd ready = {watch, POLLIN, 0};
    *caught = poll(&ready, 1, 10000) == 1 && kill(child, SIGSTOP) == 0;
    close(watch);
    *caught = *caught && dir.names().size() == 3;
    return child;
}
