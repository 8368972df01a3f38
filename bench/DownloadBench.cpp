// Download benchmark: a large file from nginx on loopback through
// DownloaderBackgrounder against "curl -o", Check::ComputeChecksum against
// md5sum, and the peak resident memory of a small and a large download.
// Each download through the downloader runs in a child process of this
// program, so that its peak memory is its own.
//
//   bench_download [--size-mib N]   (default 1024; the small file is 64 MiB)

#include "resources/Check.h"
#include "resources/Downloader.h"

#include "NginxServer.h"
#include "TestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Norvale::UpdateManager::DownloaderBackgrounder;
namespace Check = Norvale::UpdateManager::Check;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr int kRounds = 3;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

std::int64_t PeakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atoll(line.c_str() + 6);
    return -1;
}

// Child mode: one download through DownloaderBackgrounder, verified by size
// and MD5; prints one "result" line.
int RunChildDownload(const std::string& url, const std::string& file, const std::string& checksum,
                     std::int64_t size)
{
    DownloaderBackgrounder downloader("soft/BENCH");
    DownloaderBackgrounder::Data data;
    data.url = url;
    data.file = file;
    data.checksum = checksum;
    data.size = size;

    const Clock::time_point start = Clock::now();
    Clock::time_point received;
    bool haveReceived = false;
    downloader.StartDownload(data);
    while (!downloader.HasStopped())
    {
        if (!haveReceived && downloader.GetProgress() >= 1.0)
        {
            received = Clock::now();
            haveReceived = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Clock::time_point end = Clock::now();
    if (!haveReceived)
        received = end;
    std::cout.flush();
    std::printf("result state=%d download=%.6f verify=%.6f hwm=%lld\n", downloader.GetState(),
                Seconds(start, received), Seconds(received, end), static_cast<long long>(PeakRssKiB()));
    std::fflush(stdout);
    return downloader.GetState() == Norvale::UpdateManager::kDownloadVerified ? 0 : 1;
}

struct ChildResult
{
    bool ok = false;
    double download = 0;
    double verify = 0;
    std::int64_t hwmKiB = 0;
};

ChildResult DownloadInChild(const std::string& url, const boost::filesystem::path& file,
                            const std::string& checksum, std::int64_t size)
{
    const testsupport::ProcessResult run =
        testsupport::RunProcess({testsupport::BinaryDir().string() + "/bench_download", "--child-download",
                                 url, file.string(), checksum, std::to_string(size)},
                                {}, std::chrono::seconds(600));
    ChildResult result;
    const std::size_t at = run.out.find("result ");
    if (at == std::string::npos)
    {
        std::cerr << "child failed: " << run.out << run.err << "\n";
        return result;
    }
    int state = 0;
    long long hwm = 0;
    if (std::sscanf(run.out.c_str() + at, "result state=%d download=%lf verify=%lf hwm=%lld", &state,
                    &result.download, &result.verify, &hwm) == 4)
    {
        result.ok = state == Norvale::UpdateManager::kDownloadVerified && run.exitStatus == 0;
        result.hwmKiB = hwm;
    }
    return result;
}

// A file of pseudo-random bytes, written in 1 MiB pieces.
void MakeFile(const boost::filesystem::path& path, std::int64_t size)
{
    std::vector<char> piece(static_cast<std::size_t>(kMiB));
    unsigned value = 12345;
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    for (std::int64_t written = 0; written < size; written += kMiB)
    {
        for (std::size_t i = 0; i < piece.size(); i += 4)
        {
            value = value * 1664525u + 1013904223u;
            std::memcpy(&piece[i], &value, 4);
        }
        out.write(piece.data(), static_cast<std::streamsize>(std::min<std::int64_t>(kMiB, size - written)));
    }
}

std::string Md5sum(const boost::filesystem::path& file, double& seconds)
{
    const Clock::time_point start = Clock::now();
    const testsupport::ProcessResult run =
        testsupport::RunProcess({"/usr/bin/md5sum", file.string()}, {}, std::chrono::seconds(600));
    seconds = Seconds(start, Clock::now());
    return run.out.substr(0, 32);
}

void Row(const std::string& what, const std::string& ours, const std::string& theirs,
         const std::string& verdict)
{
    std::cout << std::left << std::setw(34) << what << std::setw(26) << ours << std::setw(26) << theirs
              << verdict << "\n";
}

std::string Fixed(double value, int digits, const std::string& unit)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value << unit;
    return text.str();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--child-download")
        return RunChildDownload(argv[2], argv[3], argv[4], std::atoll(argv[5]));

    std::int64_t largeMiB = 1024;
    if (argc == 3 && std::string(argv[1]) == "--size-mib")
        largeMiB = std::atoll(argv[2]);
    const std::int64_t smallMiB = 64;
    const std::int64_t largeSize = largeMiB * kMiB;
    const std::int64_t smallSize = smallMiB * kMiB;

    testsupport::TempDir site;
    testsupport::TempDir downloads;
    std::cout << "Preparing " << largeMiB << " MiB and " << smallMiB << " MiB files...\n" << std::flush;
    MakeFile(site / "large.dmg", largeSize);
    MakeFile(site / "small.dmg", smallSize);
    double ignored = 0;
    const std::string largeMd5 = Md5sum(site / "large.dmg", ignored);
    const std::string smallMd5 = Md5sum(site / "small.dmg", ignored);

    testsupport::NginxServer nginx(site.Path());
    if (!nginx.Started())
    {
        std::cerr << "nginx did not start: " << nginx.ErrorLog() << "\n";
        return 1;
    }
    const std::string largeUrl = nginx.Url("/large.dmg");
    const boost::filesystem::path target = downloads / "download.dmg";

    // Download: alternate the two clients and keep the best round of each.
    double bestOurs = 1e30;
    double bestCurl = 1e30;
    double verifySeconds = 0;
    std::int64_t largeHwm = 0;
    bool allVerified = true;
    for (int round = 0; round < kRounds; ++round)
    {
        boost::filesystem::remove(target);
        const Clock::time_point start = Clock::now();
        const testsupport::ProcessResult curl = testsupport::RunProcess(
            {"/usr/bin/curl", "-s", "-o", target.string(), largeUrl}, {}, std::chrono::seconds(600));
        const double curlSeconds = Seconds(start, Clock::now());
        if (curl.exitStatus != 0 || Check::ComputeSize(target) != largeSize)
        {
            std::cerr << "curl failed: " << curl.err << "\n";
            return 1;
        }
        bestCurl = std::min(bestCurl, curlSeconds);

        boost::filesystem::remove(target);
        const ChildResult ours = DownloadInChild(largeUrl, target, largeMd5, largeSize);
        allVerified = allVerified && ours.ok;
        if (ours.download < bestOurs)
        {
            bestOurs = ours.download;
            verifySeconds = ours.verify;
        }
        largeHwm = std::max(largeHwm, ours.hwmKiB);
        std::cout << "  round " << round + 1 << ": downloader " << Fixed(ours.download, 2, " s")
                  << " (+ verify " << Fixed(ours.verify, 2, " s") << ", "
                  << (ours.ok ? "verified" : "NOT verified") << "), curl " << Fixed(curlSeconds, 2, " s")
                  << "\n"
                  << std::flush;
    }
    boost::filesystem::remove(target);

    // MD5 over the served file (in the page cache for both).
    double bestCheck = 1e30;
    double bestMd5sum = 1e30;
    bool sameDigest = true;
    for (int round = 0; round < kRounds; ++round)
    {
        double md5sumSeconds = 0;
        sameDigest = sameDigest && Md5sum(site / "large.dmg", md5sumSeconds) == largeMd5;
        bestMd5sum = std::min(bestMd5sum, md5sumSeconds);
        const Clock::time_point start = Clock::now();
        sameDigest = sameDigest && Check::ComputeChecksum(site / "large.dmg") == largeMd5;
        bestCheck = std::min(bestCheck, Seconds(start, Clock::now()));
    }

    // Peak memory of a small download, in a process of its own.
    std::int64_t smallHwm = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        boost::filesystem::remove(target);
        const ChildResult small = DownloadInChild(nginx.Url("/small.dmg"), target, smallMd5, smallSize);
        allVerified = allVerified && small.ok;
        smallHwm = std::max(smallHwm, small.hwmKiB);
    }
    boost::filesystem::remove(target);

    const double mib = static_cast<double>(largeMiB);
    const double oursRate = mib / bestOurs;
    const double curlRate = mib / bestCurl;
    const double checkRate = mib / bestCheck;
    const double md5sumRate = mib / bestMd5sum;
    const double growthMiB = static_cast<double>(largeHwm - smallHwm) / 1024.0;

    std::cout << "\n";
    Row("", "updater", "reference", "target");
    Row("download " + std::to_string(largeMiB) + " MiB (MiB/s)", Fixed(oursRate, 0, " (downloader)"),
        Fixed(curlRate, 0, " (curl -o)"),
        Fixed(oursRate / curlRate, 2, "x of curl ") +
            (oursRate >= curlRate ? "[met: >= 1.00]" : "[missed: >= 1.00]"));
    Row("MD5 " + std::to_string(largeMiB) + " MiB (MiB/s)", Fixed(checkRate, 0, " (ComputeChecksum)"),
        Fixed(md5sumRate, 0, " (md5sum)"),
        Fixed(checkRate / md5sumRate, 2, "x of md5sum ") +
            (checkRate >= 0.8 * md5sumRate ? "[met: >= 0.80]" : "[missed: >= 0.80]"));
    Row("peak RSS, " + std::to_string(smallMiB) + " MiB download", Fixed(smallHwm / 1024.0, 1, " MiB"), "",
        "");
    Row("peak RSS, " + std::to_string(largeMiB) + " MiB download", Fixed(largeHwm / 1024.0, 1, " MiB"), "",
        Fixed(growthMiB, 2, " MiB growth ") + (growthMiB <= 1.0 ? "[met: <= 1 MiB]" : "[missed: <= 1 MiB]"));
    std::cout << "verification after the download (inside the job): " << Fixed(verifySeconds, 2, " s")
              << "\n";
    std::cout << "all downloads verified: " << (allVerified ? "yes" : "NO")
              << "; digests agree with md5sum: " << (sameDigest ? "yes" : "NO") << "\n";
    return allVerified && sameDigest ? 0 : 1;
}
