// A small program built on the shared start-up, used by the start-up tests
// and as the check that the default store works:
//   program_probe check        write, read back and clear one key
//   program_probe usage        a usage error (status 2, nothing opened)
//   program_probe fail         an error that reaches the top
//   program_probe status N     the main task returns N
//   program_probe lines        a line, then the rest once a byte is read
//   program_probe master-key   "dumpable N" after the master key loads
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "admin/masterkey.h"
#include "client/fdb.h"
#include "tools/program.h"

using korvel::program::MainTask;
using korvel::program::Outcome;
using korvel::program::TopError;

namespace {

Outcome check() {
    auto db = korvel::fdb::Database::open();
    if (!db) return std::unexpected(TopError{db.error().debug()});
    auto tr = (*db)->create_transaction();
    if (!tr) return std::unexpected(TopError{tr.error().debug()});
    const std::string key = "korvel-probe";
    for (int step = 0; step < 2;) {
        korvel::fdb::Result<void> done;
        if (step == 0) {
            tr->set(key, "ok");
            done = tr->commit();
        } else {
            auto value = tr->get(key);
            if (value && *value != "ok") return std::unexpected(TopError{"probe key not read back"});
            tr->clear(key);
            done = value ? tr->commit() : std::unexpected(value.error());
        }
        if (done) {
            tr->reset();
            ++step;
            continue;
        }
        if (auto retry = tr->on_error(done.error()); !retry) return std::unexpected(TopError{retry.error().debug()});
    }
    std::printf("store ok\n");
    return 0;
}

// Prints a complete line and the start of the next, then waits for a byte on
// standard input before it prints the rest.
Outcome lines() {
    korvel::program::write_out("first line\nsecond ");
    char go = 0;
    if (read(0, &go, 1) != 1) return 1;
    korvel::program::write_out("line\nlast line\n");
    return 0;
}

// Loads the master key named by KORVEL_DNS_MASTER_KEY_FILE, when set, in the
// command-line step as the programs do; the main task reports whether the
// process is still dumpable.
std::variant<int, MainTask> master_key() {
    if (const char* path = std::getenv("KORVEL_DNS_MASTER_KEY_FILE")) {
        auto key = korvel::admin::MasterKey::from_file(path);
        if (!key) {
            korvel::program::write_err(key.error().display() + "\n");
            return 2;
        }
    }
    return MainTask([]() -> Outcome {
        korvel::program::write_out("dumpable " + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + "\n");
        return 0;
    });
}

std::variant<int, MainTask> prepare(const korvel::text::Options& args) {
    auto mode = args.first().value_or("");
    if (mode == "check") return MainTask(check);
    if (mode == "fail") {
        return MainTask([]() -> Outcome { return std::unexpected(TopError{"Internal(\"it \\\"broke\\\"\")"}); });
    }
    if (mode == "lines") return MainTask(lines);
    if (mode == "master-key") return master_key();
    if (mode == "status") {
        int n = std::stoi(args.value("status").value_or("0"));
        return MainTask([n]() -> Outcome { return n; });
    }
    std::fprintf(stderr, "usage: program_probe check|fail|status N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    return korvel::program::run(argc, argv, {.install_logger = true}, prepare);
}
