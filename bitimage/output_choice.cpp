// How an output is written, decided once from the facts gathered about it
// (output.h): pure work, called by output.cpp and by tests. The rules, an
// earlier one winning: 1. nobody let in: write only where the user's own
// open would, never giving the new file to more readers than the old one
// had; 2. nothing lost: lack of space fails the run before anything is
// overwritten; 3. as capable as a plain open: where the kernel lets the
// user write the file, so does the tool, in place if it must.
#include "bitimage/output.h"

namespace {

const OutputPlan PLANS[] = {
    // mode           failure  open            temporary copy room           cut sync detach placing
    {OUTPUT_CREATE, BID_OK, OPEN_TEMPORARY, 0666, 0, ROOM_HINTED, 0, 0, 0, {PLACE_NO_REPLACE, PLACE_LINK, PLACE_AFTER_LOOK}},
    {OUTPUT_REPLACE, BID_OK, OPEN_TEMPORARY, 0600, 1, ROOM_HINTED, 0, 1, 0, {PLACE_EXCHANGE, PLACE_AFTER_LOOK}},
    {OUTPUT_IN_PLACE, BID_OK, OPEN_TARGET, 0, 0, ROOM_PROMISED, 1, 0, 1, {PLACE_NONE}},
    {OUTPUT_MAKE, BID_OK, OPEN_MADE, 0666, 0, ROOM_PROMISED, 0, 0, 0, {PLACE_NONE}},
    {OUTPUT_STREAM, BID_OK, OPEN_TARGET, 0, 0, ROOM_NONE, 0, 0, 0, {PLACE_NONE}},
    {OUTPUT_REFUSED, BID_CANNOT_CREATE, OPEN_NOTHING, 0, 0, ROOM_NONE, 0, 0, 0, {PLACE_NONE}},
};

// The plan of that name, as the facts shape it: reserving room on tmpfs
// would write every page first; writing over a file on a file system that
// copies on write may find no room for a block even after the room was
// reserved, which would tear the file (rule 2 over rule 3); a stream into
// a regular file can reach the input's.
OutputPlan plan(OutputMode mode, const OutputFacts &f)
{
    OutputPlan p = PLANS[mode];
    if (p.room == ROOM_HINTED && f.reserving_fills)
        p.room = ROOM_LIMIT;
    if (mode == OUTPUT_IN_PLACE && f.copies_on_write) {
        p = PLANS[OUTPUT_REFUSED];
        p.failure = BID_CANNOT_WRITE;
    }
    if (mode == OUTPUT_STREAM) {
        p.open = f.own_descriptor ? OPEN_DUP : OPEN_TARGET;
        p.detach_input = f.kind == OUTPUT_REGULAR;
    }
    return p;
}

OutputChoice only(OutputMode mode, const OutputFacts &f, const char *reason)
{
    return OutputChoice{plan(mode, f), PLANS[OUTPUT_REFUSED], reason};
}

}  // namespace

OutputChoice choose_output(const OutputFacts &f)
{
    if (f.refused != 0)
        return only(OUTPUT_REFUSED, f, "the user's own open is refused");
    if (f.planted)
        return only(OUTPUT_REFUSED, f, "planted in a shared folder by another user");
    // Rule 3: the caller's own descriptor is written as a plain write to
    // it would write, at its offset, never cut or replaced.
    if (f.own_descriptor)
        return only(OUTPUT_STREAM, f, "one of the caller's descriptors, open for writing");
    if (f.kind == OUTPUT_OTHER)
        return only(OUTPUT_STREAM, f, "not a regular file");
    // Each of these renames would be refused or would change who may read
    // the file: rule 1 over rule 2, the file is written in place though a
    // failure can then leave it partly written.
    if (f.through_descriptor)
        return only(OUTPUT_IN_PLACE, f, "a file behind a descriptor, with no folder to replace it in");
    if (f.kind == OUTPUT_NEW)
        return f.folder_append_only ? only(OUTPUT_MAKE, f, "a new file where nothing can be removed")
                                    : only(OUTPUT_CREATE, f, "a new name");
    if (f.folder_append_only)
        return only(OUTPUT_IN_PLACE, f, "a folder where nothing can be removed");
    if (f.mount_root)
        return only(OUTPUT_IN_PLACE, f, "a file mounted on its own");
    // Root, or the owner, may replace the file with all it had, in a
    // sticky folder too; anyone else could not give it back its owner.
    if (f.euid != 0 && f.euid != f.owner)
        return only(OUTPUT_IN_PLACE, f, "a new file would change the owner");
    return OutputChoice{plan(OUTPUT_REPLACE, f), plan(OUTPUT_IN_PLACE, f), "replaced with all it had"};
}
