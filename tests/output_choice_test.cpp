// The choice of how an output is written, against the facts that change it:
// one row for each rule, each differing from a plain case in the facts its
// name says, and a few that show which of two rules wins.
#include <gtest/gtest.h>

#include <cstring>

#include "bitimage/output.h"

namespace {

// OTHER is neither the user nor root, so a file it owns tests the change of owner that a rename by
// USER would bring.
const uint32_t USER = 1000, OTHER = 1001, ROOT = 0;

// The user's own file in a folder that holds it, its attributes read.
OutputFacts own_file()
{
    // Clearing the record first turns off each fact not set below, such as open_refused, planted
    // and copies_on_write. Left unchanged, these facts lead to OUTPUT_REPLACE with OUTPUT_IN_PLACE
    // as the fallback, the plain case that the rows depart from.
    OutputFacts f = {};
    f.kind = OUTPUT_REGULAR;
    f.folder_found = 1;
    f.owner = USER;
    f.attributes_readable = 1;
    f.euid = USER;
    return f;
}

// The facts are the input to choose_output, and the fields after them are what it must return for
// them.
struct Row {
    const char *name;
    OutputFacts facts;
    OutputMode mode;
    BidError failure;
    // Compared as text, so a reworded reason in choose_output has to be changed here too.
    const char *reason;
    OutputMode fallback;  // where the folder takes no new file, or the new file an attribute
};

// Applies the change to a fresh own_file, so no row sees another's facts and a row differs from
// the plain case only in what its lambda assigns.
template <typename Change> OutputFacts with(Change change)
{
    OutputFacts f = own_file();
    change(f);
    return f;
}

const char *mode_name(OutputMode mode)
{
    // The mode is the index, so the names must stand in the order of OutputMode's values, and a
    // new mode needs its name here.
    static const char *const NAMES[] = {"create", "replace", "in place", "make", "stream", "refused"};
    return NAMES[mode];
}

TEST(ChooseOutput, EachRuleWithItsReason)
{
    // A refused fallback means there is no second way to write the output.
    const OutputMode NONE = OUTPUT_REFUSED;
    // The later rows set two facts that pull apart. A refused open wins over the run's own
    // descriptor, and that descriptor wins over a missing folder and a foreign owner: owner 1001
    // with folder_found 0 still streams. Copy-on-write touches only writing in place: another
    // user's file goes from in place to refused with BID_CANNOT_WRITE, while the user's own file
    // is still replaced but loses its fallback.
    const Row rows[] = {
        {"the user's open refused", with([](OutputFacts &f) { f.open_refused = 1; }), OUTPUT_REFUSED,
         BID_CANNOT_CREATE, "the user's own open is refused", NONE},
        {"through a link, another user's file in a sticky folder others may write",
         with([](OutputFacts &f) { f.planted = 1; f.owner = OTHER; }), OUTPUT_REFUSED, BID_CANNOT_CREATE,
         "planted in a shared folder by another user", NONE},
        {"a regular file through the run's own descriptor (/dev/stdout)",
         with([](OutputFacts &f) { f.own_descriptor = 1; }), OUTPUT_STREAM, BID_OK,
         "one of the run's own descriptors", NONE},
        {"FIFO or device", with([](OutputFacts &f) { f.kind = OUTPUT_OTHER; f.folder_found = 0; }), OUTPUT_STREAM,
         BID_OK, "not a regular file", NONE},
        {"folder not found", with([](OutputFacts &f) { f.folder_found = 0; }), OUTPUT_REFUSED, BID_CANNOT_CREATE,
         "the folder cannot be found or checked", NONE},
        {"new name in an append-only folder",
         with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.folder_append_only = 1; }), OUTPUT_MAKE, BID_OK,
         "a new file where nothing can be removed", NONE},
        {"new name", with([](OutputFacts &f) { f.kind = OUTPUT_NEW; }), OUTPUT_CREATE, BID_OK, "a new name", NONE},
        {"append-only folder", with([](OutputFacts &f) { f.folder_append_only = 1; }), OUTPUT_IN_PLACE, BID_OK,
         "a folder where nothing can be removed", NONE},
        {"bind-mounted file", with([](OutputFacts &f) { f.mount_root = 1; f.euid = ROOT; }), OUTPUT_IN_PLACE,
         BID_OK, "a file mounted on its own", NONE},
        {"another user's file, the rename would change its owner", with([](OutputFacts &f) { f.owner = OTHER; }),
         OUTPUT_IN_PLACE, BID_OK, "a new file would change the owner", NONE},
        {"an attribute unreadable (ACL, xattr, flags)", with([](OutputFacts &f) { f.attributes_readable = 0; }),
         OUTPUT_IN_PLACE, BID_OK, "its attributes cannot be read", NONE},
        {"own file", own_file(), OUTPUT_REPLACE, BID_OK, "replaced with all it had", OUTPUT_IN_PLACE},
        {"in place where writing over may need new room (btrfs)",
         with([](OutputFacts &f) { f.owner = OTHER; f.copies_on_write = 1; }), OUTPUT_REFUSED, BID_CANNOT_WRITE,
         "in place, yet its file system may tear it", NONE},
        // which rule wins
        {"root replaces another user's file", with([](OutputFacts &f) { f.euid = ROOT; f.owner = OTHER; }),
         OUTPUT_REPLACE, BID_OK, "replaced with all it had", OUTPUT_IN_PLACE},
        {"own descriptor, the user's open refused",
         with([](OutputFacts &f) { f.own_descriptor = 1; f.open_refused = 1; }), OUTPUT_REFUSED, BID_CANNOT_CREATE,
         "the user's own open is refused", NONE},
        {"own descriptor to another user's file, no folder found",
         with([](OutputFacts &f) { f.own_descriptor = 1; f.owner = OTHER; f.folder_found = 0; }), OUTPUT_STREAM,
         BID_OK, "one of the run's own descriptors", NONE},
        {"folder not found, though in place would do",
         with([](OutputFacts &f) { f.folder_found = 0; f.owner = OTHER; }), OUTPUT_REFUSED, BID_CANNOT_CREATE,
         "the folder cannot be found or checked", NONE},
        {"replaced on btrfs: no writing in place to fall back on",
         with([](OutputFacts &f) { f.copies_on_write = 1; }), OUTPUT_REPLACE, BID_OK, "replaced with all it had",
         OUTPUT_REFUSED},
        {"new name on btrfs", with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.copies_on_write = 1; }),
         OUTPUT_CREATE, BID_OK, "a new name", NONE},
    };
    for (const Row &row : rows) {
        OutputChoice choice = choose_output(row.facts);
        // Comparing names instead of enum values makes a failure readable, and the reason printed
        // with it tells which rule was taken.
        EXPECT_STREQ(mode_name(choice.mode), mode_name(row.mode)) << row.name << " (" << choice.reason << ")";
        EXPECT_EQ(choice.failure, row.failure) << row.name;
        EXPECT_STREQ(choice.reason, row.reason) << row.name;
        EXPECT_STREQ(mode_name(choice.fallback), mode_name(row.fallback)) << row.name;
        // The fallback must carry an error exactly when it is refused, in both directions. This
        // holds for outputs that succeed too: a new name is created with BID_OK, yet its fallback
        // is refused, so fallback_failure must name an error. The plain own file falls back to
        // writing in place, so there it must be BID_OK.
        EXPECT_EQ(choice.fallback == OUTPUT_REFUSED, choice.fallback_failure != BID_OK) << row.name;
    }
}

}  // namespace
