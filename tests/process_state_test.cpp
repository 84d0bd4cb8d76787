// The library's calls leave the process as they found it: the handlers,
// the signal mask, the handlers' stack and the standard descriptors are
// the main's to set up (process.h), so that a test, a fuzzer or another
// program calling the library keeps its own. And what the main sets up
// takes exactly the signals that would end the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bitimage/load.h"
#include "bitimage/output.h"
#include "bitimage/process.h"
#include "default_action.h"
#include "emulator.h"

namespace {

struct ProcessState {
    std::vector<std::string> handlers;  // each signal's, as text
    std::string mask;
    bool stack_enabled;
    bool stdin_open;
};

ProcessState state_now()
{
    ProcessState state;
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction action;
        char text[96];
        if (sigaction(signo, nullptr, &action) != 0)
            std::snprintf(text, sizeof text, "%d: none", signo);
        else
            std::snprintf(text, sizeof text, "%d: %p flags %x", signo,
                          reinterpret_cast<void *>(action.sa_handler), static_cast<unsigned>(action.sa_flags));
        state.handlers.push_back(text);
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int signo = 1; signo < NSIG; ++signo)
        state.mask += sigismember(&mask, signo) == 1 ? '1' : '0';
    stack_t stack;
    state.stack_enabled = sigaltstack(nullptr, &stack) == 0 && !(stack.ss_flags & SS_DISABLE);
    state.stdin_open = fcntl(STDIN_FILENO, F_GETFD) >= 0 || errno != EBADF;
    return state;
}

// What changed, for the death test's message.
std::string changes(const ProcessState &before, const ProcessState &after)
{
    std::string found;
    for (size_t i = 0; i < before.handlers.size(); ++i)
        if (before.handlers[i] != after.handlers[i])
            found += "handler " + before.handlers[i] + " became " + after.handlers[i] + "\n";
    if (before.mask != after.mask)
        found += "the signal mask\n";
    if (before.stack_enabled != after.stack_enabled)
        found += "the handlers' stack\n";
    if (before.stdin_open != after.stdin_open)
        found += "a closed standard input was opened\n";
    return found;
}

void write_picture(const std::string &path, int width, int height)
{
    char header[40];
    std::snprintf(header, sizeof header, "%4dx%4d Bit Image Data     \r\n\x1a", width, height);
    std::ofstream(path, std::ios::binary) << std::string(header, 32)
                                          << std::string(static_cast<size_t>((width + 7) / 8) * height, '\x5a');
}

// Loads `input` and saves it as `output`: whether both worked.
bool copy_picture(const std::string &input, const std::string &output)
{
    LoadedImage loaded = load_image(input.c_str());
    if (loaded.failure != BID_OK)
        return false;
    Piece whole = {loaded.image.bits, loaded.image.height, 1};
    bool saved = save_image(output.c_str(), loaded.image, &whole, 1, "test", &loaded) == BID_OK;
    release_image(&loaded);
    return saved;
}

TEST(ProcessState, LibraryCallsChangeNothingOfTheProcess)
{
    std::string dir = (std::filesystem::temp_directory_path() / "vexstate-XXXXXX").string();
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    write_picture(dir + "/small.bid", 16, 4);
    write_picture(dir + "/big.bid", 9999, 1000);  // mapped, not read
    EXPECT_EXIT(
        {
            close(STDIN_FILENO);
            ProcessState before = state_now();
            // A new name, then the same name replaced, from an input read
            // and from one mapped; then a save that is refused.
            bool done = copy_picture(dir + "/small.bid", dir + "/out.bid") &&
                        copy_picture(dir + "/big.bid", dir + "/out.bid") &&
                        !copy_picture(dir + "/big.bid", dir + "/missing/out.bid") &&
                        !copy_picture(dir + "/missing.bid", dir + "/out.bid");
            std::string changed = changes(before, state_now());
            std::fprintf(stderr, "%s%s", done ? "" : "a load or save went wrong\n", changed.c_str());
            std::fflush(stderr);
            std::exit(done && changed.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(dir);
}

// In a child whose every signal is at its default action and let through,
// what set_up_process leaves: for each signal number from 1, '1' where it
// installed a handler, and after them the same for the signals held off
// while a handler runs.
std::string signals_set_up()
{
    int out[2];
    if (pipe(out) != 0)
        return "";
    pid_t child = fork();
    if (child == 0) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        for (int signo = 1; signo < NSIG; ++signo)
            sigaction(signo, &fallback, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        set_up_process();
        std::string handled, held;
        struct sigaction term;
        sigaction(SIGTERM, nullptr, &term);
        for (int signo = 1; signo < NSIG; ++signo) {
            struct sigaction action;
            handled += sigaction(signo, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
                               action.sa_handler != SIG_IGN
                           ? '1'
                           : '0';
            held += sigismember(&term.sa_mask, signo) == 1 ? '1' : '0';
        }
        std::string both = handled + held;
        _exit(write(out[1], both.data(), both.size()) == static_cast<ssize_t>(both.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string seen;
    char block[512];
    for (ssize_t got; (got = read(out[0], block, sizeof block)) > 0;)
        seen.append(block, static_cast<size_t>(got));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return seen;
}

// "4, 8, 63-127" for {4, 8, 63, 64, ..., 127}, in that order.
std::string as_ranges(const std::vector<int> &numbers)
{
    std::string text;
    for (size_t i = 0; i < numbers.size();) {
        size_t last = i;
        while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1)
            ++last;
        text += (text.empty() ? "" : ", ") + std::to_string(numbers[i]);
        if (last > i)
            text += "-" + std::to_string(numbers[last]);
        i = last + 1;
    }
    return text;
}

// Whatever ends a process by default ends a run, which must first remove
// its temporary file: every such signal is handled, and held off while a
// handler runs, SIGEMT and SIGSTKFLT where the architecture has them and
// every real-time one. A signal that the process outlives (a child's end,
// a window's new size, a stop) must not end the run: none is handled.
// KILL cannot be; the C library's own numbers cannot even be named.
TEST(ProcessSetUp, HandlesExactlyTheSignalsThatEndAProcess)
{
    std::string set_up = signals_set_up();
    ASSERT_EQ(set_up.size(), 2u * (NSIG - 1)) << "the child did not report";
    std::vector<int> not_shown;
    for (int signo = 1; signo < NSIG; ++signo) {
        DefaultAction action = default_action(signo);
        bool handled = set_up[signo - 1] == '1';
        bool held = set_up[NSIG - 1 + signo - 1] == '1';
        std::string name = std::to_string(signo) + " (" + strsignal(signo) + ")";
        if (action == NOT_SHOWN_HERE) {
            not_shown.push_back(signo);
            continue;
        }
        bool ends = action == ENDS_THE_PROCESS && signo != SIGKILL;
        EXPECT_EQ(handled, ends) << name << (ends ? " ends a process, but is not handled" : " is handled");
        EXPECT_EQ(held, ends) << name << (ends ? " is not held off while a handler runs" : " is held off");
    }
    if (!not_shown.empty())
        GTEST_SKIP() << "every other signal checked; not these, whose default action "
                     << (emulator().empty() ? "this kernel" : emulator()) << " cannot show: " << as_ranges(not_shown);
}

}  // namespace
