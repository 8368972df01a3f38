#include "installer/MemberChecks.h"

#include <climits>
#include <set>
#include <sstream>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

// A member name made relative to the target; false (with the reason) when it
// is absolute, climbs with "..", or is longer than a path or a name piece can
// be: such a member could never be placed, nor its path kept in a journal.
bool Normalise(const std::string& name, std::string& path, std::string& why)
{
    if (name.empty())
    {
        why = "a member has an empty name";
        return false;
    }
    if (name[0] == '/')
    {
        why = "absolute member name \"" + name + "\"";
        return false;
    }
    const std::vector<std::string> parts = Components(name);
    for (const std::string& part : parts)
    {
        if (part == "..")
        {
            why = "member name \"" + name + "\" climbs out with \"..\"";
            return false;
        }
        if (part.size() > NAME_MAX)
        {
            why =
                "member name \"" + name + "\" has a piece longer than " + std::to_string(NAME_MAX) + " bytes";
            return false;
        }
    }
    path = Join(parts, parts.size());
    if (path.size() >= PATH_MAX)
    {
        // Not quoted: a refusal that holds it would be too long to send.
        why = "a member name of " + std::to_string(path.size()) + " bytes is longer than " +
              std::to_string(PATH_MAX - 1) + " bytes";
        return false;
    }
    return true;
}

// True when some folder above `parts[0..count)` (or that path itself, when
// `includeLast`) is a symbolic link of the archive: anything written there
// would land wherever the link points.
bool PassesThroughLink(const std::vector<std::string>& parts, const std::set<std::string>& links,
                       bool includeLast)
{
    const std::size_t last = includeLast ? parts.size() : parts.size() - (parts.empty() ? 0 : 1);
    for (std::size_t count = 1; count <= last; ++count)
    {
        if (links.count(Join(parts, count)) != 0)
            return true;
    }
    return false;
}

bool CheckSymlink(const Member& member, const std::set<std::string>& links, bool targetIsSystemRoot,
                  std::string& why)
{
    if (member.link.empty())
    {
        why = "link \"" + member.name + "\" has an empty target";
        return false;
    }
    // An absolute target means the running system's file: inside the target
    // only when the target is the system's root.
    std::vector<std::string> resolved;
    if (member.link[0] == '/')
    {
        if (!targetIsSystemRoot)
        {
            why = "link \"" + member.name + "\" points to the absolute path \"" + member.link + "\"";
            return false;
        }
    }
    else
    {
        resolved = Components(member.path);
        resolved.pop_back();
    }
    for (const std::string& part : Components(member.link))
    {
        // Past a link of the archive the real place is not known from the
        // names alone, so no component may follow one.
        if (!resolved.empty() && links.count(Join(resolved, resolved.size())) != 0)
        {
            why = "link \"" + member.name + "\" points through another link of the package";
            return false;
        }
        if (part != "..")
        {
            resolved.push_back(part);
            continue;
        }
        if (resolved.empty())
        {
            why = "link \"" + member.name + "\" points out of the target (\"" + member.link + "\")";
            return false;
        }
        resolved.pop_back();
    }
    return true;
}

} // namespace

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/'))
    {
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    return parts;
}

std::string Join(const std::vector<std::string>& parts, std::size_t count)
{
    std::string joined;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i)
    {
        if (i != 0)
            joined += '/';
        joined += parts[i];
    }
    return joined;
}

bool CheckMembers(std::vector<Member>& members, bool targetIsSystemRoot, std::string& why)
{
    if (members.empty())
    {
        why = "the package holds nothing";
        return false;
    }
    std::set<std::string> links;
    for (Member& member : members)
    {
        if (!Normalise(member.name, member.path, why))
            return false;
        switch (member.type)
        {
        case '-':
        case 'd':
        case 'h':
            break;
        case 'l':
            links.insert(member.path);
            break;
        case 'c':
        case 'b':
            why = "device node \"" + member.name + "\"";
            return false;
        default:
            why = "special file \"" + member.name + "\" of type '" + std::string(1, member.type) + "'";
            return false;
        }
        if (member.path.empty() && member.type != 'd')
        {
            why = "a member that is not a folder stands for the target itself";
            return false;
        }
    }

    std::set<std::string> files;
    for (const Member& member : members)
    {
        if (PassesThroughLink(Components(member.path), links, false))
        {
            why = "member \"" + member.name + "\" lies behind a link of the package";
            return false;
        }
        if (member.type == 'l' && !CheckSymlink(member, links, targetIsSystemRoot, why))
            return false;
        if (member.type == 'h')
        {
            std::string target;
            if (!Normalise(member.link, target, why))
            {
                why = "hard link \"" + member.name + "\": " + why;
                return false;
            }
            // Only to a file unpacked before it: never to one of the system's.
            if (files.count(target) == 0 || PassesThroughLink(Components(target), links, true))
            {
                why =
                    "hard link \"" + member.name + "\" to \"" + member.link + "\", not a file of the package";
                return false;
            }
        }
        if (member.type == '-' || member.type == 'h')
            files.insert(member.path);
    }
    return true;
}

bool CheckModes(const std::vector<Member>& members, std::string& why)
{
    for (const Member& member : members)
    {
        const std::string& mode = member.mode;
        if (member.type == 'l' || mode.size() < 10)
            continue;
        std::string what;
        if (mode[3] == 's' || mode[3] == 'S')
            what = "setuid";
        else if (mode[6] == 's' || mode[6] == 'S')
            what = "setgid";
        else if (mode[8] == 'w')
            what = "world-writable";
        else
            continue;
        why = "\"" + member.name + "\" is " + what + " (" + mode +
              "), which this installer takes only when started with --allow-setuid";
        return false;
    }
    return true;
}

} // namespace PackageInstaller
} // namespace Norvale
