// The demonstration deployment seen by korvel-sieve-scan: what the README's
// demo shows a new user, exactly.
#include <gtest/gtest.h>

#include <string>

#include "admin/masterkey.h"
#include "demo/deployment.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel {
namespace {

TEST(SieveScanDemo, FindsTheOneScriptThatNoLongerParses) {
    const auto master = admin::MasterKey::from_hex(std::string(64, '7'));
    ASSERT_TRUE(master);
    auto deployment = demo::demo_deployment(*master);
    ASSERT_TRUE(deployment) << deployment.error();
    testing::FreshStore store;
    ASSERT_TRUE(deployment->write(*store.db()));

    testing::ProgramOptions options;
    options.env.emplace("NO_COLOR", "1");
    const auto run = testing::run_program(std::string(KORVEL_TOOLS_DIR) + "/korvel-sieve-scan", {"--verbose"}, options);
    EXPECT_EQ(run.out,
              "ok    alice@acme.example [active]\n"
              "ok    carol@acme.example [active]\n"
              "\n"
              "scanned  3 script(s)\n"
              "parse ok 2\n"
              "FAILING  1\n"
              "\n"
              "---\n"
              "address bob@acme.example\n"
              "script  old-spam\n"
              "error   fileinto needs `require \"fileinto\";` (RFC 5228 §2.10.5)\n"
              "source  if header :contains \"Subject\" \"[SPAM]\" {\n"
              "          fileinto \"Junk\";\n"
              "        }\n"
              "        \n"
              "---\n"
              "\n"
              "DO NOT DEPLOY THIS PARSER until these are resolved. Each one means the account's\n"
              "mail lands in INBOX instead of the folder its filter names, with nothing but a log\n"
              "line to say so.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace korvel
