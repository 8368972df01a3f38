#include "updatemanager/src/RolloutPlace.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Platform.h"

#include <Poco/UUIDGenerator.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

// The file's first line without blanks around it; empty when it cannot be read.
std::string ReadId(const fs::path& file)
{
    std::ifstream in(file.string());
    std::string line;
    if (!in || !std::getline(in, line))
        return std::string();
    boost::algorithm::trim(line);
    return line;
}

// The updater's own id in the user's state folder, made on first use. Two
// updaters starting together agree: the id goes in with link(), which keeps
// the first one written.
std::string OwnId()
{
    const std::string folder = Platform::Get().userStateDir;
    const std::string made = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    if (folder.empty())
        return made;
    const fs::path file = fs::path(folder) / "machine-id";
    std::string id = ReadId(file);
    if (!id.empty())
        return id;
    boost::system::error_code error;
    fs::create_directories(folder, error);
    const fs::path part = file.string() + ".part-" + std::to_string(getpid());
    {
        std::ofstream out(part.string(), std::ios::trunc);
        out << made << "\n";
    }
    if (link(part.c_str(), file.c_str()) != 0 && errno != EEXIST)
        Log()->buildLog(LogTag::kUpdateManager, kLogWarning, "Cannot keep the updater's machine id in ",
                        LogPath(file), ": this run draws a place of its own");
    fs::remove(part, error);
    id = ReadId(file);
    return id.empty() ? made : id;
}

} // namespace

std::string MachineId()
{
    for (const std::string& file : Platform::Get().machineIdFiles)
    {
        const std::string id = ReadId(file);
        if (!id.empty())
            return id;
    }
    return OwnId();
}

RolloutDecision DecideRollout(const ProductDescription& description, std::time_t now)
{
    RolloutDecision decision;
    if (!description.rollout)
        return decision;
    decision.percent = description.rollout->PercentAt(now);
    decision.place = Rollout::MachinePlace(MachineId(), description.sku, description.latestVersion);
    decision.takes = decision.place < decision.percent;
    return decision;
}

} // namespace UpdateManager
} // namespace Norvale
