// How an output is written, decided in one place from the facts gathered
// about it. The rules, an earlier one winning over a later one:
//   1. nobody let in: write only where the user's own open would, and never
//      give the new file to more readers than the old one had;
//   2. nothing lost: lack of space fails the run before anything is
//      overwritten;
//   3. as capable as a plain open: where the kernel lets the user write the
//      file, so does the tool, in place if it must;
//   4. no silent switches: a folder that cannot be found or checked fails
//      the run.
// Pure work on the facts (output.h), called by output.cpp and by tests.
#include "bitimage/output.h"

namespace {

OutputChoice refuse(BidError failure, const char *reason)
{
    return OutputChoice{OUTPUT_REFUSED, failure, reason};
}

OutputChoice in_place(const char *reason)
{
    return OutputChoice{OUTPUT_IN_PLACE, BID_OK, reason};
}

}  // namespace

OutputChoice choose_output(const OutputFacts &f)
{
    if (f.open_refused)
        return refuse(BID_CANNOT_CREATE, "the user's own open is refused");
    // Rule 3: what the caller's own descriptor leads to is written as a
    // plain write to it would, at its offset, never cut or replaced.
    if (f.own_descriptor)
        return OutputChoice{OUTPUT_STREAM, BID_OK, "one of the run's own descriptors"};
    if (f.kind == OUTPUT_OTHER)
        return OutputChoice{OUTPUT_STREAM, BID_OK, "not a regular file"};
    // Without its folder a rename could land on another file than the one
    // opened. Rule 4 over rule 3: the plain open would work, yet writing in
    // place here would be a switch nobody asked for.
    if (!f.folder_found)
        return refuse(BID_CANNOT_CREATE, "the folder cannot be found or checked");
    // A temporary file there could never be removed again.
    if (f.folder_append_only)
        return in_place(f.kind == OUTPUT_NEW ? "a new file where nothing can be removed"
                                             : "a folder where nothing can be removed");
    if (f.kind == OUTPUT_REGULAR) {
        // Each of these renames would be refused or would change who may
        // read the file: rule 1 over rule 2, the file is written in place
        // though a failure can then leave it partly written.
        if (f.mount_root)
            return in_place("a file mounted on its own");
        if (f.folder_sticky && f.euid != 0 && f.euid != f.owner && f.euid != f.folder_owner)
            return in_place("another user's file in a sticky folder");
        if (f.euid != 0 && f.euid != f.owner)
            return in_place("a new file would change the owner");
        if (!f.attributes_readable)
            return in_place("its attributes cannot be read");
    }
    switch (f.temp) {
    case TEMP_UNTRIED:
        return OutputChoice{OUTPUT_NEEDS_TEMP, BID_OK, "a temporary file is to be made"};
    case TEMP_READY:
        return OutputChoice{OUTPUT_REPLACE, BID_OK, "replaced with all it had"};
    case TEMP_NO_SPACE:
        // Rule 2 over rule 3: writing in place would fail midway as well,
        // with the old file torn.
        return refuse(BID_CANNOT_WRITE, "no room for the temporary file");
    case TEMP_NOT_ALLOWED:
        if (f.kind == OUTPUT_NEW)
            return refuse(BID_CANNOT_CREATE, "the folder takes no new file");
        return in_place("the folder takes no new file from this user");
    case TEMP_NOT_KEPT:
        return in_place("an attribute cannot be given to a new file");
    case TEMP_SET_FAILED:
        return refuse(BID_CANNOT_WRITE, "an attribute failed to be set");
    case TEMP_NO_MEMORY:
        return refuse(BID_NO_MEMORY, "no memory for what the new file is to have");
    case TEMP_FAILED:
        break;
    }
    return refuse(BID_CANNOT_CREATE, "the temporary file cannot be made");
}
