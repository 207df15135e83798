#include "admin/error.h"
#include "admin/keyerror.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::admin {
namespace {

TEST(AdminError, DisplayAndDebugForms) {
    struct Case {
        AdminError error;
        std::string display, debug;
    };
    const Case cases[] = {
        {AdminError::Fdb{"FdbError { error_code: 2101 }"}, "fdb: FdbError { error_code: 2101 }",
         R"(Fdb("FdbError { error_code: 2101 }"))"},
        {AdminError::Dns{"no zone"}, "dns: no zone", R"(Dns("no zone"))"},
        {AdminError::Invalid{"say \"x\"\n"}, "invalid: say \"x\"\n", R"(Invalid("say \"x\"\n"))"},
        {AdminError::Internal{"tab\there\\\x0b\xc2\xa0"}, "internal: tab\there\\\x0b\xc2\xa0",
         R"(Internal("tab\there\\\u{b}\u{a0}"))"},
        // A conflict shows its detail alone; the existing id only in the debug form.
        {AdminError::Conflict{"domain taken", "id-9"}, "conflict: domain taken",
         R"(Conflict { detail: "domain taken", existing_id: "id-9" })"},
        {AdminError::Conflict{"", "\""}, "conflict: ", R"(Conflict { detail: "", existing_id: "\"" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(AdminError, FromARunFailure) {
    // A database error keeps its code in the client's debug form, not the library's message.
    AdminError db = AdminError::from(TxFailure(fdb::Error{2101}));
    ASSERT_TRUE(db.get_if<AdminError::Fdb>());
    EXPECT_EQ(db.display(), "fdb: FdbError { error_code: 2101 }");
    EXPECT_EQ(db.debug(), R"(Fdb("FdbError { error_code: 2101 }"))");

    // A body's own error is carried in its debug form.
    AdminError body = AdminError::from(TxFailure(AdminError::Internal{"cannot encode"}));
    EXPECT_EQ(body.display(), R"(fdb: Internal("cannot encode"))");
    EXPECT_EQ(body.debug(), R"x(Fdb("Internal(\"cannot encode\")"))x");

    AdminError conflict = AdminError::from(TxFailure(AdminError::Conflict{"d", "e"}));
    EXPECT_EQ(conflict.display(), R"(fdb: Conflict { detail: "d", existing_id: "e" })");
}

// Whether a write of the run may be stored travels with the error, for every
// code the client reports as maybe committed, whatever its text.
TEST(AdminError, CarriesWhetherAWriteMayHaveCommitted) {
    struct Case {
        TxFailure failure;
        bool maybe;
    };
    const Case cases[] = {
        {TxFailure(fdb::Error{fdb::code::commit_unknown_result}), true},
        {TxFailure(fdb::Error{1039}), true},  // cluster_version_changed
        {TxFailure(fdb::Error{fdb::code::not_committed}), false},
        {TxFailure(fdb::Error{fdb::code::transaction_too_old}), false},
        {TxFailure(AdminError::Invalid{"FdbError { error_code: 1021 }"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.text());
        EXPECT_EQ(AdminError::from(c.failure).may_have_committed(), c.maybe);
        EXPECT_EQ(KeyError::storage(c.failure).may_have_committed(), c.maybe);
        // A copy keeps it.
        const AdminError copied = AdminError::from(c.failure);
        EXPECT_EQ(AdminError(copied).may_have_committed(), c.maybe);
    }
    EXPECT_FALSE(AdminError(AdminError::Fdb{"FdbError { error_code: 1021 }"}).may_have_committed());
}

}  // namespace
}  // namespace korvel::admin
