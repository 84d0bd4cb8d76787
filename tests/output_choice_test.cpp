// The choice of how an output is written, against the facts that change it:
// each row differs from a plain case in the facts its name says.
#include <gtest/gtest.h>

#include <cstring>

#include "bitimage/output.h"

namespace {

const uint32_t USER = 1000, OTHER = 1001, ROOT = 0;

// The user's own file in the user's own folder, a temporary file made.
OutputFacts own_file()
{
    OutputFacts f = {};
    f.kind = OUTPUT_REGULAR;
    f.folder_found = 1;
    f.folder_owner = USER;
    f.owner = USER;
    f.attributes_readable = 1;
    f.euid = USER;
    f.temp = TEMP_READY;
    return f;
}

struct Row {
    const char *name;
    OutputFacts facts;
    OutputMode mode;
    BidError failure;
};

template <typename Change> OutputFacts with(Change change)
{
    OutputFacts f = own_file();
    change(f);
    return f;
}

const char *mode_name(OutputMode mode)
{
    static const char *const NAMES[] = {"replace", "in place", "stream", "refused", "needs a temporary file"};
    return NAMES[mode];
}

TEST(ChooseOutput, EachFactThatChangesTheAnswer)
{
    const Row rows[] = {
        // replaced
        {"own file", own_file(), OUTPUT_REPLACE, BID_OK},
        {"new name", with([](OutputFacts &f) { f.kind = OUTPUT_NEW; }), OUTPUT_REPLACE, BID_OK},
        {"root replaces another user's file", with([](OutputFacts &f) { f.euid = ROOT; f.owner = OTHER; }),
         OUTPUT_REPLACE, BID_OK},
        {"own file in a sticky folder", with([](OutputFacts &f) { f.folder_sticky = 1; f.folder_owner = ROOT; }),
         OUTPUT_REPLACE, BID_OK},
        {"another's file in a sticky folder the user owns",
         with([](OutputFacts &f) { f.folder_sticky = 1; f.owner = OTHER; f.euid = ROOT; }), OUTPUT_REPLACE,
         BID_OK},
        // not yet known
        {"no temporary file tried", with([](OutputFacts &f) { f.temp = TEMP_UNTRIED; }), OUTPUT_NEEDS_TEMP,
         BID_OK},
        {"new name, no temporary file tried",
         with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.temp = TEMP_UNTRIED; }), OUTPUT_NEEDS_TEMP, BID_OK},
        // streams
        {"FIFO or device", with([](OutputFacts &f) { f.kind = OUTPUT_OTHER; f.folder_found = 0; }), OUTPUT_STREAM,
         BID_OK},
        {"a regular file through the run's own descriptor (/dev/stdout)",
         with([](OutputFacts &f) { f.own_descriptor = 1; f.temp = TEMP_UNTRIED; }), OUTPUT_STREAM, BID_OK},
        {"own descriptor to another user's file, no folder found",
         with([](OutputFacts &f) {
             f.own_descriptor = 1;
             f.owner = OTHER;
             f.folder_found = 0;
             f.temp = TEMP_UNTRIED;
         }),
         OUTPUT_STREAM, BID_OK},
        // in place: nothing may be lost to who may read it
        {"another user's file in a sticky folder",
         with([](OutputFacts &f) {
             f.folder_sticky = 1;
             f.folder_owner = ROOT;
             f.owner = OTHER;
             f.temp = TEMP_UNTRIED;
         }),
         OUTPUT_IN_PLACE, BID_OK},
        {"another user's file, the rename would change its owner",
         with([](OutputFacts &f) { f.owner = OTHER; f.temp = TEMP_UNTRIED; }), OUTPUT_IN_PLACE, BID_OK},
        {"bind-mounted file", with([](OutputFacts &f) { f.mount_root = 1; f.euid = ROOT; f.temp = TEMP_UNTRIED; }),
         OUTPUT_IN_PLACE, BID_OK},
        {"attributes unreadable", with([](OutputFacts &f) { f.attributes_readable = 0; }), OUTPUT_IN_PLACE, BID_OK},
        {"an attribute refused (ACL, chmod, chown)", with([](OutputFacts &f) { f.temp = TEMP_NOT_KEPT; }),
         OUTPUT_IN_PLACE, BID_OK},
        {"folder takes no new file", with([](OutputFacts &f) { f.temp = TEMP_NOT_ALLOWED; }), OUTPUT_IN_PLACE,
         BID_OK},
        {"append-only folder", with([](OutputFacts &f) { f.folder_append_only = 1; f.temp = TEMP_UNTRIED; }),
         OUTPUT_IN_PLACE, BID_OK},
        {"new name in an append-only folder",
         with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.folder_append_only = 1; f.temp = TEMP_UNTRIED; }),
         OUTPUT_IN_PLACE, BID_OK},
        // refused
        {"the user's open refused", with([](OutputFacts &f) { f.open_refused = 1; }), OUTPUT_REFUSED,
         BID_CANNOT_CREATE},
        {"own descriptor, the user's open refused",
         with([](OutputFacts &f) { f.own_descriptor = 1; f.open_refused = 1; }), OUTPUT_REFUSED, BID_CANNOT_CREATE},
        {"folder not found (no /proc, no descriptor)", with([](OutputFacts &f) { f.folder_found = 0; }),
         OUTPUT_REFUSED, BID_CANNOT_CREATE},
        {"folder not found, though in place would do",
         with([](OutputFacts &f) { f.folder_found = 0; f.owner = OTHER; }), OUTPUT_REFUSED, BID_CANNOT_CREATE},
        {"no room for the temporary file", with([](OutputFacts &f) { f.temp = TEMP_NO_SPACE; }), OUTPUT_REFUSED,
         BID_CANNOT_WRITE},
        {"no room, new name", with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.temp = TEMP_NO_SPACE; }),
         OUTPUT_REFUSED, BID_CANNOT_WRITE},
        {"new name, folder takes no new file",
         with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.temp = TEMP_NOT_ALLOWED; }), OUTPUT_REFUSED,
         BID_CANNOT_CREATE},
        {"temporary file failed (I/O error)", with([](OutputFacts &f) { f.temp = TEMP_FAILED; }), OUTPUT_REFUSED,
         BID_CANNOT_CREATE},
        {"an attribute failed (I/O error)", with([](OutputFacts &f) { f.temp = TEMP_SET_FAILED; }), OUTPUT_REFUSED,
         BID_CANNOT_WRITE},
        {"no memory for the folder's default ACL",
         with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.temp = TEMP_NO_MEMORY; }), OUTPUT_REFUSED, BID_NO_MEMORY},
    };
    for (const Row &row : rows) {
        OutputChoice choice = choose_output(row.facts);
        EXPECT_STREQ(mode_name(choice.mode), mode_name(row.mode)) << row.name << " (" << choice.reason << ")";
        EXPECT_EQ(choice.failure, row.failure) << row.name << " (" << choice.reason << ")";
        EXPECT_NE(choice.reason, nullptr) << row.name;
    }
}

}  // namespace
