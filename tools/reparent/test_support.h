// Test support for korvel-domain-reparent's end-to-end tests (header only;
// not part of the program): the built program, a master key file, and the
// store's rows with what differs between equal moves (the time of the move's
// audit row, the nonces of sealed keys) blanked out.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/dnsaudit.h"
#include "admin/dnskeys.h"
#include "store/keyspace.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"

namespace korvel::reparent::test {

inline const std::string kProgram = std::string(KORVEL_TOOLS_DIR) + "/korvel-domain-reparent";
inline const std::string kMasterHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Writes the master key file into the store's folder; gives its path.
inline std::string write_master_key(const testing::FreshStore& store, const std::string& hex = kMasterHex) {
    const std::string path = store.dir() + "/master.key";
    std::ofstream(path) << hex << "\n";
    return path;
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

// Every row of the store; sealed halves blanked, and the move's own audit
// rows keyed and stamped at time 0.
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

// True when every sealed half of the tenant's key records for `zone` opens
// under that tenant.
inline bool keys_open_under(fdb::Database& db, const admin::MasterKey& master, std::string_view tenant,
                            std::string_view zone) {
    auto dnssec = admin::dnskeys::reseal_for_tenant(db, master, tenant, tenant, zone);
    auto dkim = admin::dkimkeys::reseal_for_tenant(db, master, tenant, tenant, zone);
    return dnssec && *dnssec && dkim && *dkim;
}

}  // namespace korvel::reparent::test
