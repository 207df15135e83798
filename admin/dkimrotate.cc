#include "admin/dkimrotate.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "store/keyspace.h"
#include "store/landing.h"
#include "store/runner.h"
#include "text/quote.h"

namespace korvel::admin {

std::string RotateStep::debug() const {
    switch (kind) {
        case Kind::Nothing:
            return "Nothing(" + text::debug_quote(reason) + ")";
        case Kind::PrePublish:
            return "PrePublish";
        case Kind::Switch:
            return "Switch";
        case Kind::Retire:
            return "Retire";
    }
    return "Nothing";
}

namespace dkimkeys {
namespace {

constexpr std::string_view kActive = "active";
constexpr std::string_view kPublished = "published";
constexpr std::string_view kRetiring = "retiring";

// The answer when the record moved under a tick in a way that leaves its
// prepared step unusable: nothing is written, and the next run plans afresh.
constexpr std::string_view kRunAgain = "the record changed while this tick ran; run tick again";

bool is_active(const StoredDkimKey& key) {
    return key.state.empty() || key.state == kActive;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return b > max - a ? max : a + b;
}

// When a published or retiring key entered its state.
std::uint64_t since(const StoredDkimKey& key) {
    return key.state_since != 0 ? key.state_since : key.created;
}

// "zd<N>" with N an optional "+" and decimal digits within 32 bits.
std::optional<std::uint32_t> selector_number(std::string_view selector) {
    if (!selector.starts_with("zd")) return std::nullopt;
    std::string_view digits = selector.substr(2);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars takes no sign of its own, so "+" or "-" here is refused.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::uint32_t n = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

}  // namespace

std::expected<RotateStep, KeyError> plan_rotate(const std::vector<StoredDkimKey>& keys, std::uint64_t now,
                                                const RotatePolicy& policy) {
    const StoredDkimKey* active = nullptr;
    const StoredDkimKey* published = nullptr;
    const StoredDkimKey* retiring = nullptr;
    std::size_t actives = 0, publisheds = 0, retirings = 0;
    for (const StoredDkimKey& key : keys) {
        if (is_active(key)) {
            ++actives;
            active = &key;
        } else if (key.state == kPublished) {
            ++publisheds;
            published = &key;
        } else if (key.state == kRetiring) {
            ++retirings;
            retiring = &key;
        }
    }
    if (actives != 1 || publisheds > 1 || retirings > 1) {
        return std::unexpected(KeyError::unreadable("dkim key states out of shape: " + std::to_string(actives) +
                                                    " active, " + std::to_string(publisheds) + " published, " +
                                                    std::to_string(retirings) + " retiring"));
    }
    if (published) {
        const std::uint64_t until = saturating_add(since(*published), policy.hold_secs);
        if (now < until) {
            return RotateStep::nothing("incoming selector " + published->selector + " published, holding until " +
                                       std::to_string(until));
        }
        // A switch beside a key still retiring would leave two retiring keys,
        // a record no later step can take: that key goes (or is held) first.
        if (!retiring) return RotateStep::switch_keys();
    }
    if (retiring) {
        const std::uint64_t until = saturating_add(since(*retiring), policy.hold_secs);
        if (now < until) {
            return RotateStep::nothing("outgoing selector " + retiring->selector + " retiring, holding until " +
                                       std::to_string(until));
        }
        return RotateStep::retire();
    }
    // The lifetime counts from `created`: a key signs from the moment it was
    // pre-published, not from the switch.
    const std::uint64_t until = saturating_add(active->created, policy.lifetime_secs);
    if (now < until) {
        return RotateStep::nothing("selector " + active->selector + " within lifetime until " + std::to_string(until));
    }
    return RotateStep::pre_publish();
}

void apply_rotate(std::vector<StoredDkimKey>& keys, const RotateStep& step, std::uint64_t now,
                  std::optional<StoredDkimKey> minted) {
    switch (step.kind) {
        case RotateStep::Kind::Nothing:
            return;
        case RotateStep::Kind::PrePublish:
            if (minted) keys.push_back(std::move(*minted));
            return;
        case RotateStep::Kind::Switch:
            for (StoredDkimKey& key : keys) {
                if (is_active(key)) {
                    key.state = kRetiring;
                    key.state_since = now;
                } else if (key.state == kPublished) {
                    key.state = kActive;
                    key.state_since = now;
                }
            }
            return;
        case RotateStep::Kind::Retire:
            std::erase_if(keys, [](const StoredDkimKey& key) { return key.state == kRetiring; });
            return;
    }
}

std::string next_selector(const std::vector<StoredDkimKey>& keys) {
    std::optional<std::uint32_t> largest;
    for (const StoredDkimKey& key : keys) {
        if (auto n = selector_number(key.selector); n && (!largest || *n > *largest)) largest = n;
    }
    if (!largest) return std::string(kFirstSelector);
    return "zd" + std::to_string(static_cast<std::uint32_t>(*largest + 1u));
}

Settled settle_rotation(const std::optional<std::string>& stored, std::uint64_t now, const RotatePolicy& policy,
                        const std::optional<StoredDkimKey>& minted) {
    if (!stored) return {RotateStep::nothing("record vanished"), std::nullopt};
    auto keys = decode_keys(*stored);
    if (!keys) return {RotateStep::nothing("record unreadable"), std::nullopt};
    auto step = plan_rotate(*keys, now, policy);
    if (!step) return {RotateStep::nothing("record out of shape"), std::nullopt};
    if (step->kind == RotateStep::Kind::Nothing) return {std::move(*step), std::nullopt};
    if (step->kind == RotateStep::Kind::PrePublish) {
        // Pre-publishing needs the key minted for it, under the selector this
        // plan names, which is still free. Otherwise the first planning chose
        // another step, or the record has moved on since: it gained a key of
        // that selector, or rotated past it (a selector that was published and
        // retired must never come back with another key).
        const bool taken = minted && std::ranges::any_of(*keys, [&](const StoredDkimKey& key) {
                               return key.selector == minted->selector;
                           });
        if (!minted || taken || minted->selector != next_selector(*keys)) {
            return {RotateStep::nothing(std::string(kRunAgain)), std::nullopt};
        }
    }
    apply_rotate(*keys, *step, now, minted);
    return {std::move(*step), encode_keys(*keys)};
}

std::expected<RotateStep, KeyError> advance_rotation(fdb::Database& db, const MasterKey& master,
                                                     std::string_view tenant, std::string_view domain,
                                                     const RotatePolicy& policy, std::uint64_t now) {
    auto stored = read_raw(db, tenant, domain);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return RotateStep::nothing("no dkim key yet");
    auto keys = decode_keys(**stored);
    if (!keys) return std::unexpected(keys.error());
    // A key minted under another master key would be one the mail server
    // cannot open, and a switch would make it sign: the given key must open
    // what is stored before anything is planned, minted or written.
    if (auto proved = prove_master_key(master, tenant, domain, *keys); !proved) {
        return std::unexpected(proved.error());
    }
    auto planned = plan_rotate(*keys, now, policy);
    if (!planned) return std::unexpected(planned.error());
    if (planned->kind == RotateStep::Kind::Nothing) return planned;

    // RSA generation is slow: it happens once, here, and every attempt of the
    // transaction offers the same key.
    std::optional<StoredDkimKey> minted;
    if (planned->kind == RotateStep::Kind::PrePublish) {
        auto key = mint_key(master, tenant, domain, next_selector(*keys), now, kPublished);
        if (!key) return std::unexpected(key.error());
        minted = std::move(*key);
    }

    const std::string key = store::Keyspace::dkim_key(tenant, domain);
    // The record whose keys were last proved to open under `master`.
    std::string proved = std::move(**stored);
    // A run takes one step or none: after an unknown result the step's
    // receipt says whether it was taken.
    store::Landing<RotateStep> landing;
    using Failure = store::TxError<KeyError>;
    auto taken = landing.write_key(
        db, key, [&](fdb::Reads, const store::Held& current) -> std::expected<store::Decision<RotateStep>, Failure> {
            // A record that changed since its keys were proved is proved
            // again: a key added meanwhile under another master key must
            // never be switched to. (One that does not decode is not
            // rotated: settle_rotation writes nothing for it.)
            if (current && *current != proved) {
                if (auto keys = decode_keys(*current)) {
                    if (auto again = prove_master_key(master, tenant, domain, *keys); !again) {
                        return std::unexpected(std::move(again.error()));
                    }
                    proved = *current;
                }
            }
            Settled settled = settle_rotation(current, now, policy, minted);
            if (!settled.write) return store::Decision<RotateStep>::keep(std::move(settled.step));
            return store::Decision<RotateStep>::put(std::move(settled.step), std::move(*settled.write));
        });
    if (taken) return std::move(*taken);
    if (const KeyError* refused = taken.error().body()) return std::unexpected(*refused);
    return std::unexpected(KeyError::storage(taken.error()));
}

std::expected<std::vector<DkimPublic>, KeyError> public_all(fdb::Database& db, std::string_view tenant,
                                                            std::string_view domain) {
    auto stored = read_raw(db, tenant, domain);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::vector<DkimPublic>();
    auto keys = decode_keys(**stored);
    if (!keys) return std::unexpected(keys.error());
    std::vector<DkimPublic> published;
    published.reserve(keys->size());
    for (const StoredDkimKey& key : *keys) published.push_back(public_of(key));
    return published;
}

}  // namespace dkimkeys
}  // namespace korvel::admin
