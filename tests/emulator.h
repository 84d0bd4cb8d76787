// Whether the tests run under an emulator, for the unit tests and the
// command-line tests alike.
#ifndef TESTS_EMULATOR_H
#define TESTS_EMULATOR_H

#include <unistd.h>

#include <cstdio>
#include <string>

// The program the kernel runs for this process when it is not this one:
// an emulator such as qemu-user, which runs the tools too; else "".
inline std::string emulator()
{
    // An emulator answers the emulated program's own look at
    // /proc/self/exe with the program it emulates; a program the kernel
    // runs natively (the shell, readlink) is told the truth.
    static const std::string found = [] {
        char own[4096];
        ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
        if (length <= 0)
            return std::string();
        FILE *look = popen(("readlink /proc/" + std::to_string(getpid()) + "/exe 2>/dev/null").c_str(), "r");
        if (look == nullptr)
            return std::string();
        char line[4096];
        std::string seen = std::fgets(line, sizeof line, look) != nullptr ? line : "";
        pclose(look);
        if (!seen.empty() && seen.back() == '\n')
            seen.pop_back();
        return seen.empty() || seen == std::string(own, static_cast<size_t>(length)) ? std::string() : seen;
    }();
    return found;
}

#endif
