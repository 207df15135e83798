#include <gtest/gtest.h>

#include <string>

#include "admin/provision.h"
#include "text/json_testing.h"

namespace korvel::admin {
namespace {

constexpr const char* kMinimalAccount = R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active"})";
constexpr const char* kMinimalWritten =
    R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","domainId":"","displayName":"","status":"active",)"
    R"("quotaBytes":0,"aliases":[],"createdAtSecs":0,"createdAt":""})";

TEST(AccountRecord, ReadsAndWritesBack) {
    json::expect_round_trips<AccountRecord>({
        {kMinimalAccount, kMinimalWritten, ""},
        {kMinimalWritten, kMinimalWritten, ""},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":{"suspended":null},"extra":[1,{"z":null}]})",
         R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","domainId":"","displayName":"","status":"suspended",)"
         R"("quotaBytes":0,"aliases":[],"createdAtSecs":0,"createdAt":""})",
         ""},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active","coexistence":null})",
         kMinimalWritten, ""},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"deleted","coexistence":{"phase":"rolled_back"},"settings":{"z":[1],"a":{"value":false,"locked":true}}})",
         R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","domainId":"","displayName":"","status":"deleted",)"
         R"("quotaBytes":0,"aliases":[],"createdAtSecs":0,"createdAt":"","coexistence":{"phase":"rolled_back",)"
         R"("relayTo":"","relayHost":""},"settings":{"a":{"value":false,"locked":true},"z":{"value":1}}})",
         ""},
        {R"(["u1","t1","a@x","x","d1","N","locked",5,["b@x"],9,"2024",["dual","r","h"],{}])",
         R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","domainId":"d1","displayName":"N","status":"locked",)"
         R"("quotaBytes":5,"aliases":["b@x"],"createdAtSecs":9,"createdAt":"2024","coexistence":{"phase":"dual",)"
         R"("relayTo":"r","relayHost":"h"}})",
         ""},
        {R"(["u1","t1","a@x","x","","","active"])", kMinimalWritten, ""},
        // Unreadable values.
        {R"(["u1","t1","a@x","x","",""])", "", "invalid length 6, expected struct AccountRecord with 13 elements"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"Active"})", "",
         "unknown variant `Active`, expected one of `active`, `suspended`, `locked`, `maintenance`, `deleted`"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"disabled"})", "",
         "unknown variant `disabled`, expected one of `active`, `suspended`, `locked`, `maintenance`, `deleted`"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x"})", "", "missing field `status`"},
        {R"({"id":"u1","tenantId":"t1","domain":"x","status":"active"})", "", "missing field `address`"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active","quotaBytes":-1})", "",
         "invalid value: integer `-1`, expected u64"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active","quotaBytes":1.5})", "",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active","displayName":null})", "",
         "invalid type: null, expected a string"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active","aliases":[1]})", "",
         "invalid type: integer `1`, expected a string"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active","coexistence":{"relayTo":"r"}})",
         "", "missing field `phase`"},
        {R"({"id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active","status":"active"})", "",
         "duplicate field `status`"},
    });
}

TEST(TenantRecord, RequiredAndDefaultedFields) {
    json::expect_round_trips<TenantRecord>({
        {R"({"id":"t1","name":"Acme","status":"deprovisioning","planId":"p","homeCell":"c1"})",
         R"({"id":"t1","name":"Acme","status":"deprovisioning","planId":"p","homeCell":"c1","createdAtSecs":0,"createdAt":""})",
         ""},
        {R"(["t1","Acme","active","p","c1",5,"then"])",
         R"({"id":"t1","name":"Acme","status":"active","planId":"p","homeCell":"c1","createdAtSecs":5,"createdAt":"then"})",
         ""},
        {R"({"id":"t1","name":"Acme","status":"active","planId":"p"})", "", "missing field `homeCell`"},
        {R"({"id":"t1","name":"Acme","status":"active","homeCell":"c1"})", "", "missing field `planId`"},
        {R"({"id":"t1","name":"Acme","status":"closed","planId":"p","homeCell":"c1"})", "",
         "unknown variant `closed`, expected one of `active`, `suspended`, `deprovisioning`"},
    });
}

}  // namespace
}  // namespace korvel::admin
