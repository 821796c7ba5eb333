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

InstallationId id_of(std::string_view hex) {
    InstallationId id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return id;
}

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
    PlatformManifest platform;
    platform.rollout_percent = percent;
    std::set<std::string> taken;
    for (const KnownId& known : KNOWN) {
        const RolloutOffer offer = rollout_offer(platform, version, id_of(known.hex), {});
        EXPECT_TRUE(offer == RolloutOffer::InBucket || offer == RolloutOffer::HeldBack ||
                    offer == RolloutOffer::Everyone);
        if (offer != RolloutOffer::HeldBack)
            taken.insert(known.hex);
    }
    return taken;
}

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

TEST(RolloutOfferTest, ReasonsToTakeAReleaseInTheirOrder) {
    const InstallationId bucket_99 = id_of(KNOWN[9].hex);  // held back below 100 %
    const InstallationId bucket_0 = id_of(KNOWN[0].hex);   // taken above 0 %
    struct Case {
        const char* what;
        unsigned percent;
        bool critical;
        RolloutFacts facts;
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

}  // namespace
}  // namespace zel
