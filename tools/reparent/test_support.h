// Test support for korvel-domain-reparent's end-to-end tests (header only;
// not part of the program): the built program, a master key file, and the
// store's rows with what differs between equal moves (the time of the move's
// audit row, the nonces of sealed keys) blanked out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/dnsaudit.h"
#include "admin/dnskeys.h"
#include "admin/domain_record.h"
#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/key_file.h"
#include "testing/paced.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"
#include "tools/reparent/claim.h"

namespace korvel::reparent::test {

inline const std::string kProgram = std::string(KORVEL_TOOLS_DIR) + "/korvel-domain-reparent";
inline const std::string kMasterHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Writes the master key file into the store's folder; gives its path.
inline std::string write_master_key(const testing::FreshStore& store, const std::string& hex = kMasterHex) {
    const std::string path = store.dir() + "/master.key";
    return testing::write_key_file(path, hex + "\n");
}

inline testing::ProgramRun run(const std::vector<std::string>& args,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("NO_COLOR", "1");
    env.emplace("KORVEL_DNS_MASTER_KEY_FILE", std::nullopt);
    return testing::run_program(kProgram, args, {.env = std::move(env)});
}

inline bool contains(std::string_view key, std::string_view part) {
    return key.find(part) != std::string_view::npos;
}

// Every row of the store; sealed halves blanked, the move's own audit rows
// keyed and stamped at time 0, and the run id and row key in the move's
// claim blanked.
inline std::vector<fdb::KeyValue> normalized(testing::FreshStore& store) {
    const std::string tool = admin::Actor::cli("korvel-domain-reparent").text;
    std::vector<fdb::KeyValue> rows;
    for (fdb::KeyValue row : store.dump()) {
        if (contains(row.key, std::string_view("\0dns\0key\0", 9))) {
            auto record = admin::dnskeys::decode_record(row.value);
            EXPECT_TRUE(record);
            if (record) {
                for (auto& k : record->keys) k.sealed_pkcs8 = "sealed";
                row.value = admin::dnskeys::encode_record(*record);
            }
        } else if (contains(row.key, std::string_view("\0dns\0dkim\0", 10))) {
            auto keys = admin::dkimkeys::decode_keys(row.value);
            EXPECT_TRUE(keys);
            if (keys) {
                for (auto& k : *keys) k.sealed_pkcs8_pem = "sealed";
                row.value = admin::dkimkeys::encode_keys(*keys);
            }
        } else if (row.key.starts_with(std::string_view("reparent\0move\0", 14))) {
            auto claim = decode_claim(row.value);
            EXPECT_TRUE(claim);
            if (claim) {
                claim->run = "run";
                if (!claim->row.empty()) claim->row = "row";
                row.value = encode_claim(*claim);
            }
        } else if (contains(row.key, std::string_view("\0dns\0audit\0", 11))) {
            auto change = json::decode<admin::ZoneChange>(row.value);
            if (change && change->actor == tool) {
                change->at_millis = 0;
                row.value = json::encode(*change);
                row.key.replace(row.key.size() - 13, 13, std::string(13, '\0'));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The program started and not waited for, its output going to files in
// `dir`. The child's arguments and environment are built before it starts
// and nothing is allocated in it, so other threads of the test may go on.
class Started {
public:
    Started(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env)
        : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
        std::map<std::string, std::optional<std::string>> all = env;
        all.emplace("NO_COLOR", "1");
        all.emplace("KORVEL_DNS_MASTER_KEY_FILE", std::nullopt);
        std::vector<std::string> env_store;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (!all.contains(entry.substr(0, entry.find('=')))) env_store.push_back(entry);
        }
        for (const auto& [name_, value] : all) {
            if (value) env_store.push_back(name_ + "=" + *value);
        }
        std::vector<std::string> argv_store = args;
        argv_store.insert(argv_store.begin(), kProgram);
        std::vector<char*> envp, argv;
        for (auto& e : env_store) envp.push_back(e.data());
        for (auto& a : argv_store) argv.push_back(a.data());
        envp.push_back(nullptr);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            (void)finish();
        }
    }

    // True once the program has ended.
    bool ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    // Waits for the program to end.
    testing::ProgramRun finish() {
        testing::ProgramRun run;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        run.status = status_;
        pid_ = -1;
        auto slurp = [](const std::string& path) {
            std::ostringstream text;
            text << std::ifstream(path).rdbuf();
            return text.str();
        };
        run.out = slurp(out_);
        run.err = slurp(err_);
        return run;
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Stands in for the mail server: adds a custom record and an audit row to
// the zone under whichever tenant the index names, in one transaction each
// (or, given a tenant, always under that one: a server that has not yet seen
// a move). It writes as many rows as it is told, now or at a steady pace
// beside the caller, never "until the program is done": a writer that keeps
// up with the program gives a slower machine more rows to move, and so more
// time to write yet more.
class ZoneWriter {
public:
    ZoneWriter(std::shared_ptr<fdb::Database> db, std::string zone, std::optional<std::string> tenant = std::nullopt)
        : db_(std::move(db)), zone_(std::move(zone)), tenant_(std::move(tenant)) {}

    // Writes `rows` rows now, on the caller's thread.
    void write(int rows) {
        for (int n = 0; n < rows; ++n) write_next();
    }
    // Writes `rows` rows on a thread of its own, one every `every`, while the
    // caller goes on; finish() waits for the last. Until then nothing else
    // writes through this writer, and written() is not read.
    void start(int rows, std::chrono::milliseconds every) {
        paced_.start(rows, every, [this] { write_next(); });
    }
    void finish() { paced_.finish(); }

    // The suffixes written, by the tenant they were written under. Row i has
    // the suffix "w" followed by 100000 + i, and its audit row the time
    // 2000000000000 + i and the sequence number 7.
    const std::map<std::string, std::vector<std::string>>& written() const { return written_; }
    // The key, under `tenant`, of the audit row written with the row of `suffix`.
    std::string audit_key(std::string_view tenant, const std::string& suffix) const {
        return store::Keyspace::dns_audit(tenant, zone_, audit_time(std::stoi(suffix.substr(1)) - 100000), 7);
    }

private:
    static std::uint64_t audit_time(int i) { return 2000000000000 + static_cast<std::uint64_t>(i); }

    void write_next() {
        const int i = next_++;
        const std::string suffix = "w" + std::to_string(100000 + i);
        std::string tenant;
        auto done =
            store::run(*db_, [&](fdb::Transaction& tx) -> std::expected<void, store::TxError<store::NoBodyError>> {
                if (tenant_) {
                    tenant = *tenant_;
                } else {
                    auto index = tx.get(store::Keyspace::domain_index(zone_));
                    if (!index) return std::unexpected(index.error());
                    tenant = admin::DomainRecord::decode(index->value_or(""))->tenant;
                }
                tx.set(store::Keyspace::dns_rrset_prefix(tenant, zone_) + suffix, "rr");
                tx.set(store::Keyspace::dns_audit(tenant, zone_, audit_time(i), 7), "audit");
                return {};
            });
        ASSERT_TRUE(done);
        written_[tenant].push_back(suffix);
    }

    std::shared_ptr<fdb::Database> db_;
    std::string zone_;
    std::optional<std::string> tenant_;
    int next_ = 0;
    std::map<std::string, std::vector<std::string>> written_;
    testing::Paced paced_;  // last: its thread ends before the rest goes
};

// True when every sealed half of the tenant's key records for `zone` opens
// under that tenant.
inline bool keys_open_under(fdb::Database& db, const admin::MasterKey& master, std::string_view tenant,
                            std::string_view zone) {
    auto dnssec = admin::dnskeys::reseal_for_tenant(db, master, tenant, tenant, zone);
    auto dkim = admin::dkimkeys::reseal_for_tenant(db, master, tenant, tenant, zone);
    return dnssec && *dnssec && dkim && *dkim;
}

}  // namespace korvel::reparent::test
