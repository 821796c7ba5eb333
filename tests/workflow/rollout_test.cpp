// Which installations a release is offered to: the bucket of fixed ids
// (computed independently of this code, with Python's hashlib) and the order
// of the reasons to take a release.
#include "workflow/rollout.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zel {
namespace {

using config::InstallationId;
using version_check::PlatformManifest;

// Two hex digits per byte, so the string must hold at least twice the id's size in characters;
// std::stoi throws on anything it cannot parse.
InstallationId id_of(std::string_view hex) {
    InstallationId id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return id;
}

// The buckets are given per app version because an id's bucket depends on the version as well.
struct KnownId {
    const char* hex;
    unsigned bucket_120;  // for app version "1.2.0"
    unsigned bucket_130;  // for app version "1.3.0"
};

// For "1.2.0" one id on each side of every boundary tested below: bucket
// N - 1 and bucket N for N = 1, 5, 25, 50, 99 (and so 0 and 100).
constexpr KnownId KNOWN[] = {
    {"5eed0000000000000000000000000032", 0, 24},  {"5eed0000000000000000000000000171", 1, 25},
    {"5eed0000000000000000000000000015", 4, 51},  {"5eed000000000000000000000000000e", 5, 73},
    {"5eed000000000000000000000000004c", 24, 44}, {"5eed0000000000000000000000000029", 25, 31},
    {"5eed000000000000000000000000009a", 49, 9},  {"5eed000000000000000000000000003f", 50, 64},
    {"5eed000000000000000000000000003b", 98, 90}, {"5eed0000000000000000000000000037", 99, 33},
};

// Each fixed id must land in the listed bucket for both versions.
TEST(RolloutBucketTest, FixedIdsHaveTheirKnownBuckets) {
    for (const KnownId& known : KNOWN) {
        EXPECT_EQ(rollout_bucket(id_of(known.hex), "1.2.0"), known.bucket_120) << known.hex;
        EXPECT_EQ(rollout_bucket(id_of(known.hex), "1.3.0"), known.bucket_130) << known.hex;
    }
    // The version's bytes follow the id's: no separator, no terminator.
    EXPECT_EQ(rollout_bucket(InstallationId{}, ""), 69u);
    EXPECT_EQ(rollout_bucket(InstallationId{}, "1.2.0"), 74u);
}

// The ids offered a release at N percent, among KNOWN, when nothing else
// decides.
std::set<std::string> offered(const char* version, unsigned percent) {
    // Empty facts, so only the percent and the bucket decide.
    PlatformManifest platform;
    platform.rollout_percent = percent;
    std::set<std::string> taken;
    for (const KnownId& known : KNOWN) {
        const RolloutOffer offer = rollout_offer(platform, version, id_of(known.hex), {});
        // Everyone counts as taken too; it appears at 100 %.
        EXPECT_TRUE(offer == RolloutOffer::InBucket || offer == RolloutOffer::HeldBack ||
                    offer == RolloutOffer::Everyone);
        if (offer != RolloutOffer::HeldBack)
            taken.insert(known.hex);
    }
    return taken;
}

// A bucket is taken exactly when it is below the percent: at 5 the buckets 0, 1 and 4 give 3 ids;
// at 0 even bucket 0 is held back, and at 100 all 10 are taken.
TEST(RolloutBucketTest, ExactlyTheBucketsBelowThePercentTakeTheRelease) {
    const std::pair<unsigned, std::size_t> counts[] = {
        {0, 0}, {1, 1}, {5, 3}, {25, 5}, {50, 7}, {99, 9}, {100, 10},
    };
    for (const auto& [percent, count] : counts) {
        SCOPED_TRACE(percent);
        const auto taken = offered("1.2.0", percent);
        EXPECT_EQ(taken.size(), count);
        for (const KnownId& known : KNOWN)
            EXPECT_EQ(taken.contains(known.hex), known.bucket_120 < percent) << known.hex;
    }
}

// At 50 % the 1.3.0 buckets below 50 are 24, 25, 44, 31, 9 and 33, so six ids, not the same as for
// 1.2.0.
TEST(RolloutBucketTest, AnotherReleasePicksAnotherGroup) {
    const std::set<std::string> first = offered("1.2.0", 50);
    const std::set<std::string> next = offered("1.3.0", 50);
    EXPECT_NE(first, next);
    std::set<std::string> expected;
    for (const KnownId& known : KNOWN) {
        if (known.bucket_130 < 50)
            expected.insert(known.hex);
    }
    EXPECT_EQ(next, expected);
    EXPECT_EQ(next.size(), 6u);
}

// Order of precedence: 100 % gives Everyone, even for a critical release; then Critical, then
// Started, then NothingToKeep, and only then the bucket against the percent.
TEST(RolloutOfferTest, ReasonsToTakeAReleaseInTheirOrder) {
    // KNOWN[9] is bucket 99 and KNOWN[0] bucket 0 for "1.2.0".
    const InstallationId bucket_99 = id_of(KNOWN[9].hex);  // held back below 100 %
    const InstallationId bucket_0 = id_of(KNOWN[0].hex);   // taken above 0 %
    struct Case {
        const char* what;
        unsigned percent;
        bool critical;
        RolloutFacts facts;
        // A reference to the two ids above, so the cases may not outlive them.
        const InstallationId& id;
        RolloutOffer offer;
    };
    const Case cases[] = {
        {"no rollout", 100, false, {}, bucket_99, RolloutOffer::Everyone},
        {"no rollout, critical too", 100, true, {}, bucket_99, RolloutOffer::Everyone},
        {"halted, critical", 0, true, {}, bucket_99, RolloutOffer::Critical},
        {"critical before started", 0, true, {.started = true}, bucket_99, RolloutOffer::Critical},
        {"halted, started", 0, false, {.started = true}, bucket_99, RolloutOffer::Started},
        {"started before nothing to keep",
         0,
         false,
         {.started = true, .nothing_to_keep = true},
         bucket_99,
         RolloutOffer::Started},
        {"halted, first install",
         0,
         false,
         {.nothing_to_keep = true},
         bucket_99,
         RolloutOffer::NothingToKeep},
        {"nothing to keep before the bucket",
         50,
         false,
         {.nothing_to_keep = true},
         bucket_0,
         RolloutOffer::NothingToKeep},
        {"in the bucket", 1, false, {}, bucket_0, RolloutOffer::InBucket},
        {"halted: not even bucket 0", 0, false, {}, bucket_0, RolloutOffer::HeldBack},
        {"out of the bucket", 99, false, {}, bucket_99, RolloutOffer::HeldBack},
    };
    for (const Case& c : cases) {
        PlatformManifest platform;
        platform.rollout_percent = c.percent;
        platform.critical = c.critical;
        EXPECT_EQ(rollout_offer(platform, "1.2.0", c.id, c.facts), c.offer) << c.what;
    }
}

// The state of an installation of 3.1.4 (runtime j1, backend b1, application
// a1) with `changed` recorded on top, as commits of a later update leave it.
config::LocalState installed_314(const std::vector<config::ComponentDigest>& changed = {}) {
    // Each of the three components is recorded at version "1" with its digest and no provides
    // list.
    config::LocalState state;
    state.app_version = "3.1.4";
    for (const auto& [id, sha256] : {std::pair{"jre", "j1"}, {"backend", "b1"}, {"app", "a1"}})
        state.components[id] = {"1", sha256, std::nullopt};
    // Only the digest is overwritten; an id not among the three would be added with just a digest.
    for (const auto& component : changed)
        state.components[component.id].sha256 = component.sha256;
    return state;
}

using Digests = std::vector<config::ComponentDigest>;

// As the cases expect, a record whose component list is present is in force only when one of its
// digests is already committed, and never when its version equals the installed 3.1.4; a record
// without a list is in force until that version is installed.
TEST(UpdateInForceTest, StartedUpdateOpensNoLaterReleaseUnlessPartOfItCommitted) {
    const Digests to_320{{"backend", "b2"}, {"app", "a2"}};
    struct Case {
        const char* what;
        std::optional<config::StartedUpdate> record;
        config::LocalState state;
        bool in_force;
    };
    const Case cases[] = {
        {"no record", std::nullopt, installed_314(), false},
        {"failed with nothing committed (the fault: a later release was taken at 0 %)",
         config::StartedUpdate{"3.2.0", to_320}, installed_314(), false},
        {"first of two committed", config::StartedUpdate{"3.2.0", to_320},
         installed_314({{"backend", "b2"}}), true},
        {"second of two committed", config::StartedUpdate{"3.2.0", to_320},
         installed_314({{"app", "a2"}}), true},
        {"another digest for the id is not this update's", config::StartedUpdate{"3.2.0", to_320},
         installed_314({{"backend", "b9"}}), false},
        {"an update that brings nothing new", config::StartedUpdate{"3.2.0", Digests{}},
         installed_314(), false},
        {"finished, clearing cut off", config::StartedUpdate{"3.1.4", Digests{{"app", "a1"}}},
         installed_314(), false},
        {"older launcher's record: started until finished",
         config::StartedUpdate{"3.2.0", std::nullopt}, installed_314(), true},
        {"older launcher's record, finished", config::StartedUpdate{"3.1.4", std::nullopt},
         installed_314(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_in_force(c.record, c.state), c.in_force) << c.what;
    }
}

// Only the id and digest are set, the two fields started_update reads in these cases.
PendingComponent pending(const char* id, const char* sha256) {
    PendingComponent p;
    p.component.id = id;
    p.component.sha256 = sha256;
    return p;
}

// started_update lists the pending digests not yet installed, each once and in order; if a record
// with a list is in force, its digests already committed follow, so a2, never committed, is
// dropped while b2 is kept.
TEST(UpdateInForceTest, RecordWrittenKeepsAMixInForceUntilAReleaseIsComplete) {
    struct Case {
        const char* what;
        std::vector<PendingComponent> pending;
        config::LocalState state;
        std::optional<config::StartedUpdate> in_force;
        std::optional<Digests> written;
        bool in_force_if_it_fails_at_once;  // with the state as it is
    };
    const Case cases[] = {
        {"what the update brings, in order, once each",
         {pending("backend", "b2"), pending("app", "a2"), pending("backend", "b2")},
         installed_314(),
         std::nullopt,
         Digests{{"backend", "b2"}, {"app", "a2"}},
         false},
        {"a component only repaired brings nothing new",
         {pending("jre", "j1"), pending("app", "a2")},
         installed_314(),
         std::nullopt,
         Digests{{"app", "a2"}},
         false},
        {"a mix left by 3.2.0 stays in force through 3.3.0",
         {pending("backend", "b3"), pending("app", "a3")},
         installed_314({{"backend", "b2"}}),
         config::StartedUpdate{"3.2.0", Digests{{"backend", "b2"}, {"app", "a2"}}},
         Digests{{"backend", "b3"}, {"app", "a3"}, {"backend", "b2"}},
         true},
        {"an older launcher's record in force: none either",
         {pending("app", "a3")},
         installed_314({{"backend", "b2"}}),
         config::StartedUpdate{"3.2.0", std::nullopt},
         std::nullopt,
         true},
    };
    for (const Case& c : cases) {
        // Written for 3.3.0 on top of the installed 3.1.4, so its version never matches the state.
        const config::StartedUpdate written =
            started_update("3.3.0", c.pending, c.state, c.in_force);
        EXPECT_EQ(written.version, "3.3.0") << c.what;
        EXPECT_EQ(written.components, c.written) << c.what;
        // With nothing new committed, the written record is in force only through a carried-over
        // committed digest such as b2, or when it has no list.
        EXPECT_EQ(update_in_force(written, c.state), c.in_force_if_it_fails_at_once) << c.what;
        // Once what it brings commits, it speaks.
        config::LocalState committed = c.state;
        // Commits the last pending component's digest, which every case's record expects among its
        // components or, having no list, does not need.
        committed.components[c.pending.back().component.id].sha256 =
            c.pending.back().component.sha256;
        EXPECT_TRUE(update_in_force(written, committed)) << c.what;
    }
}

}  // namespace
}  // namespace zel
