#pragma once

// Whether a verified signature is for the release that the caller expects: the
// key proves who made a file, the signed fields of its trusted comment say
// what the file is for, so that another product's file, another version,
// another file of the same vendor, or a delta in place of a full release (or
// the other way round) cannot stand in for it. The updater, the helper and
// `publish` ask this one question, each expecting what it knows, and each
// words the answer for its own reader. Free functions and values: any thread.

#include "basictools/Signature.h"

#include <string>
#include <vector>

namespace Norvale
{
namespace Signing
{

// The fields of a trusted comment that name a release.
enum ReleaseField : unsigned
{
    kSkuField = 1u << 0,     // sku:
    kVersionField = 1u << 1, // version:
    kFileField = 1u << 2,    // file:, the file's name as it is served
    kFromField = 1u << 3,    // from:, the version a delta applies to
};
constexpr unsigned kEveryReleaseField = kSkuField | kVersionField | kFileField | kFromField;

// What a release's signature must say.
struct ExpectedRelease
{
    std::string sku;
    std::string version;
    std::string file;
    // The version a delta applies to. Empty: a full release, whose signature
    // carries no from: at all (not even an empty one).
    std::string from;
    // The fields compared with the values above: each must be given, with
    // the value here (an empty value matches nothing). from: is compared as
    // said beside `from`.
    unsigned compared = kEveryReleaseField;
    // The fields whose value the caller does not know but takes from the
    // signature (the helper learns a package's version there): sku:,
    // version: and file: must then be given with a value, whatever it is;
    // from: may be missing (a full release) but, when given, names a version.
    // A field in neither set is not looked at; one in both is compared.
    unsigned unknown = 0;
};

// One way in which the signed fields differ from what is expected.
struct FieldDifference
{
    enum class Kind
    {
        kValue,   // a compared field is missing or has another value
        kNoValue, // an unknown field is missing, or given without a value
        kDelta,   // from: in a signature where a full release's is expected
    };

    Kind kind = Kind::kValue;
    ReleaseField field = kSkuField;
    std::string name;     // "sku", "version", "file" or "from"
    bool given = false;   // whether the trusted comment has the field at all
    std::string value;    // its signed value; empty when not given
    std::string expected; // the value compared with; empty for an unknown field and kDelta

    // One line for a reader, after "the signature ...":
    // "it is signed for version:1.0.0, not version:2.0.0", "it is signed for
    // file:(none), not file:Product.dmg", "it is a delta's signature
    // (from:1.0.0)", "it gives no value for version:".
    std::string Text() const;
};

// The answer: the fields the signature gives, and every difference.
struct ReleaseMatch
{
    bool matches = false;
    // False when the trusted comment is not made of fields (`problem` says why).
    bool readable = false;
    // Why it does not match, one line: the reason the comment cannot be read,
    // or the Text() of the first difference.
    std::string problem;
    SignedFields fields;
    // In the order sku, version, file, from; at most one for each field.
    std::vector<FieldDifference> differences;

    // The difference for `field`, or null when the field is as expected.
    const FieldDifference* DifferenceIn(ReleaseField field) const;
    // The signed value of the field `name`; empty when it is not given.
    std::string Value(const std::string& name) const;
};

// Reads the fields of `trustedComment` (ParseSignedFields) and compares them
// with `expected`. Fields other than the four above (minisign's "timestamp:",
// "hashed", a reply's "expires:", any unknown one) never make a difference.
ReleaseMatch MatchRelease(const std::string& trustedComment, const ExpectedRelease& expected);

} // namespace Signing
} // namespace Norvale
