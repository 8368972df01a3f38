/*
 * Compares the fields parsed from a trusted comment with an ExpectedRelease. MatchRelease parses
 * the comment, then runs Differs once for each entry of kRules, in table order, and keeps each
 * field that fails. Each FieldRule ties a ReleaseField bit to the comment's field name and to the
 * ExpectedRelease member that holds the expected value. A field is checked against that value when
 * its bit is in compared, or only for presence when its bit is in unknown. The Text of the first
 * difference becomes the one-line problem.
 */
#include "basictools/signature/ReleaseMatch.h"

namespace Norvale
{
namespace Signing
{

namespace
{

struct FieldRule
{
    ReleaseField field;
    const char* name;
    // A pointer to member: expected.*rule.expected reads the sku, version, file or from string of
    // whichever ExpectedRelease is passed in.
    const std::string ExpectedRelease::*expected;
};

// This order fixes the order of ReleaseMatch::differences, and so which difference's Text becomes
// the problem: a wrong sku is reported before a wrong version.
const FieldRule kRules[] = {
    {kSkuField, "sku", &ExpectedRelease::sku},
    {kVersionField, "version", &ExpectedRelease::version},
    {kFileField, "file", &ExpectedRelease::file},
    {kFromField, "from", &ExpectedRelease::from},
};

// How the signed field of `rule` differs from what is expected; false when it does not.
bool Differs(const FieldRule& rule, const ExpectedRelease& expected, const SignedFields& fields,
             FieldDifference& difference)
{
    const auto found = fields.find(rule.name);
    difference.field = rule.field;
    difference.name = rule.name;
    difference.given = found != fields.end();
    difference.value = difference.given ? found->second : std::string();
    const bool delta = rule.field == kFromField;

    // compared is tested first, so a bit in both sets takes this branch and is never treated as
    // unknown.
    if ((expected.compared & rule.field) != 0)
    {
        difference.expected = expected.*rule.expected;
        // A full release's signature carries no from:, not even an empty one:
        // a delta's cannot pass for it.
        if (delta && difference.expected.empty())
        {
            difference.kind = FieldDifference::Kind::kDelta;
            return difference.given;
        }
        difference.kind = FieldDifference::Kind::kValue;
        // An empty signed value never matches, even against an empty expected value: with sku
        // expected "" and a signed "sku:", this returns true.
        return !difference.given || difference.value.empty() || difference.value != difference.expected;
    }
    if ((expected.unknown & rule.field) != 0)
    {
        difference.kind = FieldDifference::Kind::kNoValue;
        // A full release's signature has no from:; one that has it names a version.
        if (delta)
            return difference.given && difference.value.empty();
        // A missing field leaves value empty, so for sku, version and file, absence and an empty
        // value both count as a difference.
        return difference.value.empty();
    }
    return false;
}

} // namespace

std::string FieldDifference::Text() const
{
    switch (kind)
    {
    case Kind::kDelta:
        return "it is a delta's signature (from:" + value + ")";
    case Kind::kNoValue:
        return "it gives no value for " + name + ":";
    case Kind::kValue:
        break;
    }
    return "it is signed for " + name + ":" + (value.empty() ? "(none)" : value) + ", not " + name + ":" +
           expected;
}

const FieldDifference* ReleaseMatch::DifferenceIn(ReleaseField field) const
{
    for (const FieldDifference& difference : differences)
        if (difference.field == field)
            return &difference;
    return nullptr;
}

std::string ReleaseMatch::Value(const std::string& name) const
{
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

ReleaseMatch MatchRelease(const std::string& trustedComment, const ExpectedRelease& expected)
{
    ReleaseMatch match;
    match.readable = ParseSignedFields(trustedComment, match.fields, match.problem);
    if (!match.readable)
        return match;
    for (const FieldRule& rule : kRules)
    {
        FieldDifference difference;
        if (Differs(rule, expected, match.fields, difference))
            match.differences.push_back(difference);
    }
    // This is reached only after a readable parse; an unreadable comment returns earlier with
    // matches false and problem from ParseSignedFields.
    match.matches = match.differences.empty();
    if (!match.matches)
        match.problem = match.differences.front().Text();
    return match;
}

} // namespace Signing
} // namespace Norvale
