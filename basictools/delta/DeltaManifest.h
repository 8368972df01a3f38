#pragma once

// The manifest of a delta package: what a release changes against one older
// release, path by path, and which member of the package carries the bytes a
// path needs (a whole new file or a zstd patch against the old one). publish
// writes it; the helper reads it strictly before it trusts any of it. Plain
// functions; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace Norvale
{
namespace Delta
{

// The package's first member, and the prefix of its data members
// (kDataPrefix + "1", "2", ...).
constexpr const char* kManifestMember = "updater-delta/manifest.json";
constexpr const char* kDataPrefix = "updater-delta/data/";
constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;

// One path of either version.
// action: "unchanged", "added", "replaced", "patched" or "removed".
// type: "file", "directory" or "link" (of the new version; of the old one for
// "removed"); mode: its permission bits.
// sha256Before: regular files of the old version (lowercase hex), for
// unchanged, replaced (when the old one was a file), patched and removed.
// sha256After and sizeAfter: regular files of the new version, for unchanged,
// added, replaced and patched.
// link: the target text of a link. data: the member with the new bytes
// (added and replaced files) or the patch (patched ones).
struct Entry
{
    std::string path, action, type;
    unsigned mode = 0;
    std::string sha256Before, sha256After;
    std::uint64_t sizeAfter = 0;
    std::string link;
    std::string data;
};

struct Manifest
{
    int format = 1;
    std::string sku, from, to;
    std::vector<Entry> entries;
};

// The JSON text of the manifest (UTF-8, numbers as numbers, fields that do not
// apply to an entry left out).
std::string WriteManifest(const Manifest& manifest);

// Strict: the shape WriteManifest writes, known actions and types, each field
// present exactly where it must be, hex of 64 lowercase digits, plain relative
// paths each once, data names of the form kDataPrefix + N each once. False
// with one line of reason.
bool ParseManifest(const std::string& text, Manifest& manifest, std::string& problem);

// Whether `path` is a plain relative path as the installed-state record spells
// them: not empty, no leading '/', no empty, "." or ".." piece, no NUL.
bool IsPlainRelativePath(const std::string& path);

} // namespace Delta
} // namespace Norvale
