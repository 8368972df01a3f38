#include "basictools/Rollout.h"

#include "basictools/stlutils.h"

#include <openssl/evp.h>

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <set>

namespace Norvale
{
namespace Rollout
{

namespace
{

constexpr std::int64_t kSecondsPerDay = 86400;
// The latest start taken: 2^53, the largest whole number every JSON reader
// holds exactly.
constexpr std::int64_t kLatestStart = std::int64_t(1) << 53;

// A member that must be a whole number from `lowest` to `highest`, written as
// a JSON number or a string of digits (the property tree keeps both as text).
// Signs, fractions, exponents, objects and arrays are refused.
bool WholeNumber(const boost::property_tree::ptree& rollout, const char* name, std::int64_t lowest,
                 std::int64_t highest, std::int64_t& value)
{
    const boost::property_tree::ptree& member = rollout.get_child(name);
    const std::string& text = member.data();
    if (!member.empty() || text.empty() || text.size() > 16 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoll(text);
    return value >= lowest && value <= highest;
}

std::string Shown(const boost::property_tree::ptree& rollout, const char* name)
{
    const boost::property_tree::ptree& member = rollout.get_child(name);
    return member.empty() ? stlutils::quoted(member.data()) : std::string("an object or an array");
}

} // namespace

int Rollout::PercentAt(std::time_t now) const
{
    if (!scheduled)
        return percent;
    const std::int64_t elapsed = static_cast<std::int64_t>(now) - start;
    if (elapsed <= 0)
        return 0;
    const std::int64_t length = static_cast<std::int64_t>(days) * kSecondsPerDay;
    if (elapsed >= length)
        return 100;
    return static_cast<int>(elapsed * 100 / length);
}

std::string Rollout::Json() const
{
    if (!scheduled)
        return "{\"percent\": " + std::to_string(percent) + "}";
    return "{\"start\": " + std::to_string(start) + ", \"days\": " + std::to_string(days) + "}";
}

std::string Rollout::Text(std::time_t now) const
{
    if (!scheduled)
        return std::to_string(percent) + " %";
    return "from " + stlutils::utc_date(static_cast<std::time_t>(start)) + " over " + std::to_string(days) +
           (days == 1 ? " day, " : " days, ") + std::to_string(PercentAt(now)) + " % now";
}

bool Parse(const boost::property_tree::ptree& member, Rollout& rollout, std::string& problem)
{
    // The property tree holds an object as named children, an array as
    // children without names and a value as data without children.
    if (!member.data().empty() || member.empty() || member.front().first.empty())
    {
        problem = "\"rollout\" is not an object with \"percent\", or \"start\" and \"days\"";
        return false;
    }
    std::set<std::string> names;
    for (const auto& child : member)
    {
        if (child.first != "percent" && child.first != "start" && child.first != "days")
        {
            problem = "\"rollout\" has a member " + stlutils::quoted(child.first) +
                      " besides \"percent\", \"start\" and \"days\"";
            return false;
        }
        if (!names.insert(child.first).second)
        {
            problem = "\"rollout\" has \"" + child.first + "\" twice";
            return false;
        }
    }
    const bool fixed = names.count("percent") != 0;
    const bool scheduled = names.count("start") != 0 || names.count("days") != 0;
    if (fixed && scheduled)
    {
        problem = "\"rollout\" has both a \"percent\" and a schedule";
        return false;
    }
    Rollout read;
    std::int64_t value = 0;
    if (fixed)
    {
        if (!WholeNumber(member, "percent", 0, 100, value))
        {
            problem = "the rollout's \"percent\" (" + Shown(member, "percent") +
                      ") is not a whole number from 0 to 100";
            return false;
        }
        read.percent = static_cast<int>(value);
        rollout = read;
        return true;
    }
    if (names.count("start") == 0 || names.count("days") == 0)
    {
        problem = "the rollout's schedule needs both \"start\" and \"days\"";
        return false;
    }
    read.scheduled = true;
    if (!WholeNumber(member, "start", 0, kLatestStart, read.start))
    {
        problem = "the rollout's \"start\" (" + Shown(member, "start") +
                  ") is not a whole number of seconds since 1970";
        return false;
    }
    if (!WholeNumber(member, "days", 1, kMaxDays, value))
    {
        problem = "the rollout's \"days\" (" + Shown(member, "days") + ") is not a whole number from 1 to " +
                  std::to_string(kMaxDays);
        return false;
    }
    read.days = static_cast<long>(value);
    rollout = read;
    return true;
}

int MachinePlace(const std::string& machineId, const std::string& sku, const std::string& version)
{
    // The three are joined with a byte none of them holds, so that no two
    // different triples hash the same text.
    const std::string text = machineId + '\n' + sku + '\n' + version;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Should the hash fail, the machine comes last: it takes the release at
    // 100 % only.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8)
        return 99;
    // The first eight bytes as a number; the remainder's bias (below 2^-57)
    // favours no place in practice.
    std::uint64_t number = 0;
    for (unsigned int at = 0; at < 8; ++at)
        number = (number << 8) | digest[at];
    return static_cast<int>(number % 100);
}

} // namespace Rollout
} // namespace Norvale
