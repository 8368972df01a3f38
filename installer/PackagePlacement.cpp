/*
 * Turns the package's entries and the paths to remove into an ordered plan, carries out that
 * plan's folders and entries through the placer, and checks afterwards that each member stands in
 * the target as the package lists it. PlaceAll walks whatever plan the placer holds (placer.Items)
 * in its order and skips removals, which stay with the caller. InPlace reads only the target and
 * the member.
 */
#include "installer/PackagePlacement.h"

#include "installer/MemberChecks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

std::vector<PlanItem> PlanPlacement(const std::map<std::string, const Member*>& entries,
                                    const std::vector<std::string>& removals)
{
    // Folders the package does not list but its members lie in: tar made
    // them in the staging folder; in the target they are plain folders.
    std::map<std::string, const Member*> plan = entries;
    for (const auto& entry : entries)
    {
        // Each proper prefix of the path becomes a planned folder: for a/b/c that adds a and a/b;
        // emplace keeps an entry already listed under that name, so a listed member is never
        // replaced by nullptr.
        const std::vector<std::string> parts = Components(entry.first);
        for (std::size_t count = 1; count < parts.size(); ++count)
            plan.emplace(Join(parts, count), nullptr);
    }
    // In name order a folder comes before what is in it.
    std::vector<PlanItem> items;
    // std::map orders by name, so a prefix sorts before every longer path beginning with it and a
    // folder is planned before its contents; an empty name is skipped.
    for (const auto& entry : plan)
    {
        if (entry.first.empty())
            continue;
        PlanItem item;
        item.path = entry.first;
        // A nullptr (an unlisted parent) and a listed 'd' member are both folders; every other
        // type is an entry.
        item.kind = entry.second != nullptr && entry.second->type != 'd' ? PlanItem::Kind::Entry
                                                                         : PlanItem::Kind::Folder;
        items.push_back(item);
    }
    for (const std::string& removal : removals)
    {
        PlanItem item;
        item.path = removal;
        item.kind = PlanItem::Kind::Removal;
        items.push_back(item);
    }
    return items;
}

bool PlaceAll(Placer& placer, const Beneath& staged, const std::map<std::string, const Member*>& entries,
              std::string& why)
{
    const std::vector<PlanItem>& items = placer.Items();
    for (std::size_t index = 0; index < items.size(); ++index)
    {
        const PlanItem& item = items[index];
        if (item.kind == PlanItem::Kind::Entry)
        {
            if (!placer.PlaceEntry(index, why))
                return false;
            continue;
        }
        if (item.kind != PlanItem::Kind::Folder)
            continue;
        // An unlisted folder gets 0755; a listed one takes the mode of its unpacked copy, type
        // bits included, read without following a link in the staging folder.
        mode_t mode = 0755;
        const auto listed = entries.find(item.path);
        if (listed != entries.end())
        {
            const auto names = SplitParent(item.path);
            const Descriptor folder = staged.Open(names.first);
            struct stat info
            {
            };
            // A listed folder absent from staging, or not a directory there, stops the placement.
            if (!folder.Valid() ||
                fstatat(folder.Get(), names.second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(info.st_mode))
            {
                why = "\"" + listed->second->name + "\" is missing after unpacking";
                return false;
            }
            mode = info.st_mode;
        }
        if (!placer.PlaceFolder(index, mode, why))
            return false;
    }
    return true;
}

bool InPlace(const Beneath& target, const Member& member, std::string& why)
{
    const auto names = SplitParent(member.path);
    const Descriptor folder = target.Open(names.first);
    struct stat info
    {
    };
    bool ok = false;
    // Folders are opened through the target so an existing link to a folder passes; other types
    // are read without following a final link.
    if (member.type == 'd')
    {
        // A folder may be an existing link to a folder (kept as it is).
        const Descriptor resolved = target.Open(member.path);
        ok = resolved.Valid() && fstat(resolved.Get(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    else if (folder.Valid() && fstatat(folder.Get(), names.second.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    {
        switch (member.type)
        {
        case '-':
            // A regular file must also have the listed size; a hard link ('h') needs only to be a
            // regular file.
            ok = S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == member.size;
            break;
        case 'h':
            ok = S_ISREG(info.st_mode);
            break;
        case 'l':
        {
            char target[PATH_MAX];
            // readlinkat adds no terminating NUL, so exactly `length` bytes are compared.
            const ssize_t length = readlinkat(folder.Get(), names.second.c_str(), target, sizeof target);
            ok = length >= 0 && member.link == std::string(target, static_cast<std::size_t>(length));
            break;
        }
        default:
            break;
        }
    }
    if (!ok)
        why = "\"" + member.name + "\" is not in place after unpacking";
    return ok;
}

} // namespace PackageInstaller
} // namespace Norvale
