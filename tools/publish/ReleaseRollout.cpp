/*
 * Reads --rollout or --rollout-days into an optional Rollout, and sets that rollout in a reply's
 * text without writing the JSON out again. SetReplyRollout replaces the value on the product's
 * "rollout" line, or else inserts a member just before the reply's fixed ending. It then parses
 * the result with Boost's JSON reader and compares the parsed rollout's Json() with the one
 * requested. Only on a match is the caller's reply replaced, so a reply not laid out as MakeReply
 * writes it is refused.
 */
#include "tools/publish/ReleaseRollout.h"

#include "basictools/stlutils.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace Norvale
{
namespace Publish
{

namespace
{

// The indent of a product's members and the end of the reply, as MakeReply
// writes them. Member values are one line each: JSON strings escape their
// line breaks.
const char kMemberIndent[] = "            ";
// Must match MakeReply's closing lines exactly; a reply that ends otherwise gets no insertion and
// then fails the read-back.
const char kReplyEnd[] = "\n        }\n    ]\n}\n";

bool WholeNumber(const std::string& text, long lowest, long highest, long& value)
{
    // At most six digits keeps std::stol far from overflow, and signs, spaces and empty text are
    // refused before it runs; "075" reads as 75.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stol(text);
    return value >= lowest && value <= highest;
}

// The rollout the reply's text reads back with; false when it has none or
// cannot be read.
bool ReadBack(const std::string& reply, Rollout::Rollout& rollout)
{
    try
    {
        std::istringstream in(reply);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(in, tree);
        const auto resources = tree.get_child_optional("resources");
        if (!resources || resources->size() != 1)
            return false;
        const auto member = resources->front().second.get_child_optional("rollout");
        std::string problem;
        // read_json throws on malformed text, which the catch turns into false.
        return member && Rollout::Parse(*member, rollout, problem);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

bool CheckRollout(const Release& release, std::time_t now, std::optional<Rollout::Rollout>& rollout,
                  std::string& problem)
{
    rollout.reset();
    if (!release.rollout.empty() && !release.rolloutDays.empty())
    {
        problem = "--rollout and --rollout-days exclude each other: give a percentage or a schedule";
        return false;
    }
    long value = 0;
    if (!release.rollout.empty())
    {
        if (!WholeNumber(release.rollout, 0, 100, value))
        {
            problem = "--rollout " + stlutils::quoted(release.rollout) + " is not a percentage from 0 to 100";
            return false;
        }
        Rollout::Rollout fixed;
        fixed.percent = static_cast<int>(value);
        rollout = fixed;
    }
    else if (!release.rolloutDays.empty())
    {
        if (!WholeNumber(release.rolloutDays, 1, Rollout::kMaxDays, value))
        {
            problem = "--rollout-days " + stlutils::quoted(release.rolloutDays) +
                      " is not a number of days from 1 to " + std::to_string(Rollout::kMaxDays);
            return false;
        }
        Rollout::Rollout schedule;
        schedule.scheduled = true;
        schedule.start = static_cast<std::int64_t>(now);
        schedule.days = value;
        rollout = schedule;
    }
    return true;
}

bool SetReplyRollout(std::string& reply, const Rollout::Rollout& rollout, std::string& problem)
{
    const std::string key = std::string("\n") + kMemberIndent + "\"rollout\": ";
    std::string changed = reply;
    const std::string::size_type at = changed.find(key);
    if (at != std::string::npos)
    {
        // The member's line, without the comma that ends it when another follows.
        const std::string::size_type valueAt = at + key.size();
        // For a line ending in `{"percent": 50},`, end first points at the newline; the character
        // before it is a comma, so end steps back and only the value is replaced, which keeps the
        // comma. A last member has no comma and is replaced up to the newline.
        std::string::size_type end = changed.find('\n', valueAt);
        if (end != std::string::npos && end > valueAt && changed[end - 1] == ',')
            --end;
        changed.replace(valueAt, end == std::string::npos ? std::string::npos : end - valueAt,
                        rollout.Json());
    }
    else if (changed.size() >= sizeof kReplyEnd - 1 &&
             changed.compare(changed.size() - (sizeof kReplyEnd - 1), std::string::npos, kReplyEnd) == 0)
        changed.insert(changed.size() - (sizeof kReplyEnd - 1),
                       std::string(",\n") + kMemberIndent + "\"rollout\": " + rollout.Json());
    Rollout::Rollout read;
    // The read-back catches any layout this edit cannot handle, such as a rollout key at another
    // indent.
    if (!ReadBack(changed, read) || read.Json() != rollout.Json())
    {
        problem = "the published reply is not in the form publish writes: publish the release again to set "
                  "its rollout";
        return false;
    }
    reply = changed;
    return true;
}

} // namespace Publish
} // namespace Norvale
