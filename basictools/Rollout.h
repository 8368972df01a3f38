#pragma once

// The rollout of a release: the share of machines that take it, fixed or
// growing on a schedule, as the signed reply's "rollout" member gives it, and
// each machine's place among them. The updater reads it, publish writes and
// shows it. Value types and plain functions; any thread.

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <ctime>
#include <string>

namespace Norvale
{
namespace Rollout
{

// The longest schedule, in days: long enough for any real rollout, short
// enough that its arithmetic cannot overflow.
constexpr long kMaxDays = 36500;

// A fixed percentage, or a schedule that grows linearly from 0 % at `start`
// to 100 % `days` days later. The default is a release without a rollout:
// every machine takes it.
struct Rollout
{
    bool scheduled = false;
    int percent = 100;      // the fixed form: 0..100
    std::int64_t start = 0; // the schedule: UTC seconds since 1970
    long days = 0;          // and its length: 1..kMaxDays

    // The share of machines that take the release at `now`, 0..100.
    int PercentAt(std::time_t now) const;
    // The member as the reply carries it: {"percent": N} or
    // {"start": T, "days": D}.
    std::string Json() const;
    // For people: "30 %" or "from 2026-12-01 over 10 days, 40 % now".
    std::string Text(std::time_t now) const;
};

// Reads the reply's "rollout" member: an object holding either a whole
// "percent" from 0 to 100, or a whole "start" >= 0 and "days" from 1 to
// kMaxDays, and nothing else. False with what is wrong otherwise.
bool Parse(const boost::property_tree::ptree& member, Rollout& rollout, std::string& problem);

// The machine's place, 0..99, for one release of one product: the SHA-256 of
// the machine's id, the SKU and the version, reduced to 0..99. Each release
// draws its own order, so that the same machines are not always the first.
// The machine takes the release when its place is below the percentage.
int MachinePlace(const std::string& machineId, const std::string& sku, const std::string& version);

} // namespace Rollout
} // namespace Norvale
