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

OutputChoice way(OutputMode mode, BidError failure, const char *reason)
{
    return OutputChoice{mode, failure, reason, OUTPUT_REFUSED, BID_CANNOT_CREATE};
}

// Writing over an old file in place, where that can keep rule 2: a file
// system that copies on write may find no room for a block written over
// even after the room was reserved, and the file would be torn.
OutputChoice in_place(const OutputFacts &f, const char *reason)
{
    if (f.copies_on_write)
        return way(OUTPUT_REFUSED, BID_CANNOT_WRITE, "in place, yet its file system may tear it");
    return way(OUTPUT_IN_PLACE, BID_OK, reason);
}

}  // namespace

OutputChoice choose_output(const OutputFacts &f)
{
    if (f.open_refused)
        return way(OUTPUT_REFUSED, BID_CANNOT_CREATE, "the user's own open is refused");
    if (f.planted)
        return way(OUTPUT_REFUSED, BID_CANNOT_CREATE, "planted in a shared folder by another user");
    // Rule 3: what the caller's own descriptor leads to is written as a
    // plain write to it would, at its offset, never cut or replaced.
    if (f.own_descriptor)
        return way(OUTPUT_STREAM, BID_OK, "one of the run's own descriptors");
    if (f.kind == OUTPUT_OTHER)
        return way(OUTPUT_STREAM, BID_OK, "not a regular file");
    // Without its folder a rename could land on another file than the one
    // opened. Rule 4 over rule 3: the plain open would work, yet writing in
    // place here would be a switch nobody asked for.
    if (!f.folder_found)
        return way(OUTPUT_REFUSED, BID_CANNOT_CREATE, "the folder cannot be found or checked");
    if (f.kind == OUTPUT_NEW)
        return f.folder_append_only ? way(OUTPUT_MAKE, BID_OK, "a new file where nothing can be removed")
                                    : way(OUTPUT_CREATE, BID_OK, "a new name");
    // Each of these renames would be refused or would change who may read
    // the file: rule 1 over rule 2, the file is written in place though a
    // failure can then leave it partly written.
    if (f.folder_append_only)
        return in_place(f, "a folder where nothing can be removed");
    if (f.mount_root)
        return in_place(f, "a file mounted on its own");
    if (f.euid != 0 && f.euid != f.owner)
        return in_place(f, "a new file would change the owner");
    if (!f.attributes_readable)
        return in_place(f, "its attributes cannot be read");
    OutputChoice fallback = in_place(f, "the folder takes no new file, or the new file an attribute");
    return OutputChoice{OUTPUT_REPLACE, BID_OK, "replaced with all it had", fallback.mode, fallback.failure};
}
