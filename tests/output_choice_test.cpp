// The choice of how an output is written, against the facts that change it:
// one row for each rule, each differing from a plain case in the facts its
// name says, and a few that show which of two rules wins. A row names the
// plan and its fallback; the fields each plan is made of are checked once,
// by what the act and the commit do with them.
#include <gtest/gtest.h>

#include <cstring>

#include "bitimage/output.h"

namespace {

// Only how these ids relate matters to the rows: own_file() has owner and euid both 1000, a row
// that sets the owner to 1001 makes them differ, and euid 0 is the case that may replace a file
// whoever owns it.
const uint32_t USER = 1000, OTHER = 1001, ROOT = 0;

// The user's own file in a folder that holds it.
OutputFacts own_file()
{
    // The braces zero every fact, so a fact that a row does not set counts as absent. Without them
    // the unset fields would hold indeterminate values and the rows would test chance.
    OutputFacts f = {};
    f.kind = OUTPUT_REGULAR;
    f.owner = USER;
    f.euid = USER;
    return f;
}

// One set of facts and what choose_output() must answer for it. The failure is BID_OK in each row
// whose mode is not OUTPUT_REFUSED, and an error code in each row whose mode is.
struct Row {
    const char *name;
    OutputFacts facts;
    OutputMode mode;
    BidError failure;
    const char *reason;
    OutputMode fallback;  // where the folder takes no new file, or the new file an attribute
};

// Takes the change as a lambda, so a row shows just the facts it sets. Each call starts from a
// fresh own_file() and returns it by value, so no row sees another's changes.
template <typename Change> OutputFacts with(Change change)
{
    OutputFacts f = own_file();
    change(f);
    return f;
}

const char *mode_name(OutputMode mode)
{
    // Indexed by the enum's number, so the order here must follow OutputMode, and a mode beyond
    // the sixth would read past the end. A wrong order would not fail a test, since both sides of
    // a comparison go through this table; it would only print misleading words.
    static const char *const NAMES[] = {"create", "replace", "in place", "make", "stream", "refused"};
    return NAMES[mode];
}

TEST(ChooseOutput, EachRuleWithItsReason)
{
    // A row with no second plan expects a refused fallback.
    const OutputMode NONE = OUTPUT_REFUSED;
    // Where two facts are set, the expected reason tells which rule decided. With owner 1001 the
    // answer is in place; adding copies_on_write turns it into a refusal with BID_CANNOT_WRITE,
    // yet the reason stays the one that chose in place.
    const Row rows[] = {
        {"the user's open refused", with([](OutputFacts &f) { f.refused = 13; }), OUTPUT_REFUSED, BID_CANNOT_CREATE,
         "the user's own open is refused", NONE},
        {"another user's file in a sticky folder others may write",
         with([](OutputFacts &f) { f.planted = 1; f.owner = OTHER; }), OUTPUT_REFUSED, BID_CANNOT_CREATE,
         "planted in a shared folder by another user", NONE},
        {"the caller's descriptor, open for writing (/dev/stdout)",
         with([](OutputFacts &f) { f.own_descriptor = 1; f.through_descriptor = 1; }), OUTPUT_STREAM, BID_OK,
         "one of the caller's descriptors, open for writing", NONE},
        {"FIFO or device", with([](OutputFacts &f) { f.kind = OUTPUT_OTHER; }), OUTPUT_STREAM, BID_OK,
         "not a regular file", NONE},
        {"a regular file behind a descriptor's link (/proc/PID/fd/N, /dev/fd/N open for reading)",
         with([](OutputFacts &f) { f.through_descriptor = 1; }), OUTPUT_IN_PLACE, BID_OK,
         "a file behind a descriptor, with no folder to replace it in", NONE},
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
        {"own file", own_file(), OUTPUT_REPLACE, BID_OK, "replaced with all it had", OUTPUT_IN_PLACE},
        {"in place where writing over may need new room (btrfs)",
         with([](OutputFacts &f) { f.owner = OTHER; f.copies_on_write = 1; }), OUTPUT_REFUSED, BID_CANNOT_WRITE,
         "a new file would change the owner", NONE},
        // which rule wins
        {"root replaces another user's file, in a sticky folder too",
         with([](OutputFacts &f) { f.euid = ROOT; f.owner = OTHER; }), OUTPUT_REPLACE, BID_OK,
         "replaced with all it had", OUTPUT_IN_PLACE},
        {"own descriptor, the user's open refused",
         with([](OutputFacts &f) { f.own_descriptor = 1; f.refused = 9; }), OUTPUT_REFUSED, BID_CANNOT_CREATE,
         "the user's own open is refused", NONE},
        {"own descriptor to another user's file", with([](OutputFacts &f) { f.own_descriptor = 1; f.owner = OTHER; }),
         OUTPUT_STREAM, BID_OK, "one of the caller's descriptors, open for writing", NONE},
        {"a FIFO planted in a shared folder", with([](OutputFacts &f) { f.kind = OUTPUT_OTHER; f.planted = 1; }),
         OUTPUT_REFUSED, BID_CANNOT_CREATE, "planted in a shared folder by another user", NONE},
        {"behind a descriptor on btrfs", with([](OutputFacts &f) { f.through_descriptor = 1; f.copies_on_write = 1; }),
         OUTPUT_REFUSED, BID_CANNOT_WRITE, "a file behind a descriptor, with no folder to replace it in", NONE},
        {"replaced on btrfs: no writing in place to fall back on",
         with([](OutputFacts &f) { f.copies_on_write = 1; }), OUTPUT_REPLACE, BID_OK, "replaced with all it had",
         OUTPUT_REFUSED},
        {"new name on btrfs", with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.copies_on_write = 1; }),
         OUTPUT_CREATE, BID_OK, "a new name", NONE},
    };
    for (const Row &row : rows) {
        OutputChoice choice = choose_output(row.facts);
        // Compares names rather than numbers so that a failure reads as words, and adds the reason
        // to show which rule answered instead.
        EXPECT_STREQ(mode_name(choice.plan.mode), mode_name(row.mode)) << row.name << " (" << choice.reason << ")";
        EXPECT_EQ(choice.plan.failure, row.failure) << row.name;
        // Compares the text itself, so rewording a reason in choose_output() means changing its
        // rows here too.
        EXPECT_STREQ(choice.reason, row.reason) << row.name;
        EXPECT_STREQ(mode_name(choice.fallback.mode), mode_name(row.fallback)) << row.name;
        // Checks both directions: a fallback that opens nothing must carry an error, and one that
        // opens something must carry BID_OK. Which error it is stays unchecked.
        EXPECT_EQ(choice.fallback.open == OPEN_NOTHING, choice.fallback.failure != BID_OK) << row.name;
    }
}

// What each plan does, field by field, where the facts shape it: the
// temporary file's mode and what it is given, how room is set aside, the
// cut, the sync and the ways of placing it, in their order.
TEST(ChooseOutput, EachPlanSaysWhatTheActDoes)
{
    // A placing list shorter than three is filled up with the enum's zero value, and the loop
    // below compares those places too, so a plan must leave its unused places at zero.
    struct Case {
        const char *name;
        OutputFacts facts;
        OutputOpen open;
        int temporary_mode, copy_attributes;
        OutputRoom room;
        int cut, sync, detach_input;
        OutputPlacing placing[3];
    } cases[] = {
        {"new name", with([](OutputFacts &f) { f.kind = OUTPUT_NEW; }), OPEN_TEMPORARY, 0666, 0, ROOM_HINTED, 0, 0, 0,
         {PLACE_NO_REPLACE, PLACE_LINK, PLACE_AFTER_LOOK}},
        {"new name on tmpfs", with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.reserving_fills = 1; }),
         OPEN_TEMPORARY, 0666, 0, ROOM_LIMIT, 0, 0, 0, {PLACE_NO_REPLACE, PLACE_LINK, PLACE_AFTER_LOOK}},
        {"own file", own_file(), OPEN_TEMPORARY, 0600, 1, ROOM_HINTED, 0, 1, 0, {PLACE_EXCHANGE, PLACE_AFTER_LOOK}},
        {"another user's file", with([](OutputFacts &f) { f.owner = OTHER; }), OPEN_TARGET, 0, 0, ROOM_PROMISED, 1,
         0, 1, {PLACE_NONE}},
        {"another user's file on tmpfs, where the room is a promise all the same",
         with([](OutputFacts &f) { f.owner = OTHER; f.reserving_fills = 1; }), OPEN_TARGET, 0, 0, ROOM_PROMISED, 1,
         0, 1, {PLACE_NONE}},
        {"new name where nothing can be removed",
         with([](OutputFacts &f) { f.kind = OUTPUT_NEW; f.folder_append_only = 1; }), OPEN_MADE, 0666, 0,
         ROOM_PROMISED, 0, 0, 0, {PLACE_NONE}},
        {"a FIFO", with([](OutputFacts &f) { f.kind = OUTPUT_OTHER; }), OPEN_TARGET, 0, 0, ROOM_NONE, 0, 0, 0,
         {PLACE_NONE}},
        {"the caller's descriptor to a regular file, which can reach the input",
         with([](OutputFacts &f) { f.own_descriptor = 1; }), OPEN_DUP, 0, 0, ROOM_NONE, 0, 0, 1, {PLACE_NONE}},
        {"refused", with([](OutputFacts &f) { f.refused = 2; }), OPEN_NOTHING, 0, 0, ROOM_NONE, 0, 0, 0,
         {PLACE_NONE}},
    };
    for (const Case &c : cases) {
        OutputPlan plan = choose_output(c.facts).plan;
        EXPECT_EQ(plan.open, c.open) << c.name;
        // 0666 leaves the final mode to the umask: under 027 a new file ends as 0640. 0600 goes
        // with copy_attributes, where the old file's mode is put on afterwards.
        EXPECT_EQ(plan.temporary_mode, c.temporary_mode) << c.name;
        EXPECT_EQ(plan.copy_attributes, c.copy_attributes) << c.name;
        // reserving_fills turns ROOM_HINTED into ROOM_LIMIT for a new name, but leaves
        // ROOM_PROMISED as it is when writing in place.
        EXPECT_EQ(plan.room, c.room) << c.name;
        // Set only where an existing file is written in place, as a longer old file would
        // otherwise keep its tail behind the new image. A stream is not cut, since the caller's
        // other bytes may be in it.
        EXPECT_EQ(plan.cut, c.cut) << c.name;
        EXPECT_EQ(plan.sync, c.sync) << c.name;
        // Expected where the bytes go into an existing regular file, which may be the input
        // itself: the input must not depend on that file once writing starts. A new name, a FIFO
        // and a replacement leave it at 0.
        EXPECT_EQ(plan.detach_input, c.detach_input) << c.name;
        // Compared place by place because the order is part of the plan: a new name tries
        // PLACE_NO_REPLACE first and PLACE_AFTER_LOOK last. The bound must match the length of
        // Case::placing.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(plan.placing[i], c.placing[i]) << c.name << " placing " << i;
    }
    // Replacing falls back on writing in place, which reserves as a promise.
    OutputPlan fallback = choose_output(own_file()).fallback;
    // The same open, room and cut as the row for another user's file, reached here as the second
    // choice for the user's own file.
    EXPECT_EQ(fallback.open, OPEN_TARGET);
    EXPECT_EQ(fallback.room, ROOM_PROMISED);
    EXPECT_EQ(fallback.cut, 1);
}

}  // namespace
