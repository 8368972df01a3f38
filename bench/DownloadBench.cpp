// Download benchmark, run by hand: a large file from nginx on loopback through
// DownloaderBackgrounder, side by side with curl and md5sum, all in one run.
//   (a) MD5 throughput: Check::ComputeChecksum against md5sum on the same file;
//   (b) loopback: start of the download to a verified file, against
//       "curl -o FILE && md5sum FILE";
//   (c) nginx throttled with limit_rate (the network is the bottleneck, about
//       15 s per download): start to a verified file, against "curl -o FILE";
//   (d) download throughput against curl, and the peak resident memory of a
//       small and a large download (flat in the file's size).
// Every figure is the median of three rounds, the clients taking turns, after
// one download each that is not counted. Each download through the downloader
// runs in a child process of this program, so that its peak memory is its own.
//
//   bench_download [--size-mib N]   (default 1024; the small file is 64 MiB, or N/4 when N < 256)

#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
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
// How long a throttled download should take: long enough that the network is
// what limits it, short enough for a run by hand.
constexpr double kThrottledSeconds = 15.0;
const std::chrono::seconds kProcessTimeout(900);

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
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
// and MD5; prints one "result" line with the time to the last byte received
// and to the verdict, both from the start of the download.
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
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Clock::time_point end = Clock::now();
    if (!haveReceived)
        received = end;
    std::printf("result state=%d received=%.6f verified=%.6f hwm=%lld\n", downloader.GetState(),
                Seconds(start, received), Seconds(start, end), static_cast<long long>(PeakRssKiB()));
    std::fflush(stdout);
    return downloader.GetState() == Norvale::UpdateManager::kDownloadVerified ? 0 : 1;
}

struct ChildResult
{
    bool ok = false;
    double received = 0; // seconds from the start to the last byte
    double verified = 0; // seconds from the start to the verdict
    std::int64_t hwmKiB = 0;
};

ChildResult DownloadInChild(const std::string& url, const boost::filesystem::path& file,
                            const std::string& checksum, std::int64_t size)
{
    const testsupport::ProcessResult run =
        testsupport::RunProcess({testsupport::BinaryDir().string() + "/bench_download", "--child-download",
                                 url, file.string(), checksum, std::to_string(size)},
                                {}, kProcessTimeout);
    ChildResult result;
    const std::size_t at = run.out.find("result ");
    if (at == std::string::npos)
    {
        std::cerr << "child failed: " << run.out << run.err << "\n";
        return result;
    }
    int state = 0;
    long long hwm = 0;
    if (std::sscanf(run.out.c_str() + at, "result state=%d received=%lf verified=%lf hwm=%lld", &state,
                    &result.received, &result.verified, &hwm) == 4)
    {
        result.ok = state == Norvale::UpdateManager::kDownloadVerified && run.exitStatus == 0;
        result.hwmKiB = hwm;
    }
    return result;
}

// A file of pseudo-random bytes, written in 1 MiB pieces and flushed to the
// disk, so that writing it back does not happen in the middle of a measurement.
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
    out.close();
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

// md5sum's answer for a file; seconds gets the time it took.
std::string Md5sum(const boost::filesystem::path& file, double& seconds)
{
    const Clock::time_point start = Clock::now();
    const testsupport::ProcessResult run =
        testsupport::RunProcess({"/usr/bin/md5sum", file.string()}, {}, kProcessTimeout);
    seconds = Seconds(start, Clock::now());
    return run.exitStatus == 0 ? run.out.substr(0, 32) : std::string();
}

// "curl -o FILE URL"; false when it failed or brought another size.
bool Curl(const std::string& url, const boost::filesystem::path& file, std::int64_t size, double& seconds)
{
    const Clock::time_point start = Clock::now();
    const testsupport::ProcessResult run =
        testsupport::RunProcess({"/usr/bin/curl", "-s", "-o", file.string(), url}, {}, kProcessTimeout);
    seconds = Seconds(start, Clock::now());
    if (run.exitStatus != 0 || Check::ComputeSize(file) != size)
    {
        std::cerr << "curl failed: " << run.err << "\n";
        return false;
    }
    return true;
}

std::string Fixed(double value, int digits, const std::string& unit = std::string())
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value << unit;
    return text.str();
}

void Row(const std::string& what, const std::string& ours, const std::string& theirs,
         const std::string& verdict)
{
    std::cout << std::left << std::setw(40) << what << std::setw(24) << ours << std::setw(30) << theirs
              << verdict << "\n";
}

// "0.62x [met: <= 0.75]"
std::string Verdict(double ratio, bool atMost, double target, bool& allMet)
{
    const bool met = atMost ? ratio <= target : ratio >= target;
    allMet = allMet && met;
    return Fixed(ratio, 2, "x ") + (met ? "[met: " : "[MISSED: ") + (atMost ? "<= " : ">= ") +
           Fixed(target, 2) + "]";
}

// The files the rounds download, and the servers that serve them.
struct Setup
{
    std::int64_t largeMiB = 0;
    std::int64_t smallMiB = 0;
    std::int64_t largeSize = 0;
    std::int64_t smallSize = 0;
    std::int64_t rateKiB = 0; // the throttled server's limit_rate
    std::string largeMd5;
    std::string smallMd5;
    boost::filesystem::path site;
    boost::filesystem::path target; // where each download goes
};

// What the rounds measured, and whether every download and digest was right.
struct Measurements
{
    std::vector<double> checkSeconds;
    std::vector<double> md5sumSeconds;
    std::vector<double> oursReceived;
    std::vector<double> oursVerified;
    std::vector<double> curlSeconds;
    std::vector<double> curlMd5Seconds;
    std::vector<double> throttledOurs;
    std::vector<double> throttledCurl;
    std::int64_t largeHwm = 0;
    std::int64_t smallHwm = 0;
    bool allVerified = true;
    bool sameDigest = true;
};

// (a) MD5 over the served file, in the page cache for both.
void MeasureMd5(const Setup& setup, Measurements& measured)
{
    for (int round = 0; round < kRounds; ++round)
    {
        double seconds = 0;
        const Clock::time_point start = Clock::now();
        measured.sameDigest =
            measured.sameDigest && Check::ComputeChecksum(setup.site / "large.dmg") == setup.largeMd5;
        measured.checkSeconds.push_back(Seconds(start, Clock::now()));
        measured.sameDigest =
            measured.sameDigest && Md5sum(setup.site / "large.dmg", seconds) == setup.largeMd5;
        measured.md5sumSeconds.push_back(seconds);
    }
}

// (b) and (d): loopback at full speed; false when curl failed.
bool MeasureLoopback(const Setup& setup, const std::string& largeUrl, Measurements& measured)
{
    const boost::filesystem::path& target = setup.target;
    {
        // One download each first, not counted: the first transfer of a run
        // also pays for warming up the server and the file system.
        double warmUp = 0;
        boost::filesystem::remove(target);
        if (!Curl(largeUrl, target, setup.largeSize, warmUp))
            return false;
        boost::filesystem::remove(target);
        measured.allVerified = DownloadInChild(largeUrl, target, setup.largeMd5, setup.largeSize).ok;
    }
    for (int round = 0; round < kRounds; ++round)
    {
        // The clients take turns at going first.
        ChildResult ours;
        if (round % 2 == 1)
        {
            boost::filesystem::remove(target);
            ours = DownloadInChild(largeUrl, target, setup.largeMd5, setup.largeSize);
        }
        boost::filesystem::remove(target);
        double curl = 0;
        double md5 = 0;
        if (!Curl(largeUrl, target, setup.largeSize, curl))
            return false;
        measured.sameDigest = measured.sameDigest && Md5sum(target, md5) == setup.largeMd5;
        measured.curlSeconds.push_back(curl);
        measured.curlMd5Seconds.push_back(curl + md5);
        if (round % 2 == 0)
        {
            boost::filesystem::remove(target);
            ours = DownloadInChild(largeUrl, target, setup.largeMd5, setup.largeSize);
        }
        measured.allVerified = measured.allVerified && ours.ok;
        measured.oursReceived.push_back(ours.received);
        measured.oursVerified.push_back(ours.verified);
        measured.largeHwm = std::max(measured.largeHwm, ours.hwmKiB);
        std::cout << "  loopback round " << round + 1 << ": downloader " << Fixed(ours.received, 2, " s")
                  << " received, " << Fixed(ours.verified, 2, " s") << " "
                  << (ours.ok ? "verified" : "NOT verified") << "; curl " << Fixed(curl, 2, " s")
                  << " + md5sum " << Fixed(md5, 2, " s") << "\n"
                  << std::flush;
    }
    return true;
}

// (c) throttled: the network is the bottleneck; false when curl failed.
bool MeasureThrottled(const Setup& setup, const std::string& throttledUrl, Measurements& measured)
{
    const boost::filesystem::path& target = setup.target;
    for (int round = 0; round < kRounds; ++round)
    {
        boost::filesystem::remove(target);
        double curl = 0;
        if (!Curl(throttledUrl, target, setup.largeSize, curl))
            return false;
        measured.throttledCurl.push_back(curl);

        boost::filesystem::remove(target);
        const ChildResult ours = DownloadInChild(throttledUrl, target, setup.largeMd5, setup.largeSize);
        measured.allVerified = measured.allVerified && ours.ok;
        measured.throttledOurs.push_back(ours.verified);
        std::cout << "  throttled round " << round + 1 << ": downloader " << Fixed(ours.received, 2, " s")
                  << " received, " << Fixed(ours.verified, 2, " s") << " "
                  << (ours.ok ? "verified" : "NOT verified") << "; curl -o " << Fixed(curl, 2, " s") << "\n"
                  << std::flush;
    }
    return true;
}

// (d) peak memory of a small download, in a process of its own.
void MeasureSmall(const Setup& setup, const std::string& smallUrl, Measurements& measured)
{
    for (int round = 0; round < kRounds; ++round)
    {
        boost::filesystem::remove(setup.target);
        const ChildResult small = DownloadInChild(smallUrl, setup.target, setup.smallMd5, setup.smallSize);
        measured.allVerified = measured.allVerified && small.ok;
        measured.smallHwm = std::max(measured.smallHwm, small.hwmKiB);
    }
    boost::filesystem::remove(setup.target);
}

// The medians side by side with the reference tools, and the verdicts.
void PrintReport(const Setup& setup, const Measurements& measured)
{
    const double mib = static_cast<double>(setup.largeMiB);
    const double checkRate = mib / Median(measured.checkSeconds);
    const double md5sumRate = mib / Median(measured.md5sumSeconds);
    const double verified = Median(measured.oursVerified);
    const double curlMd5 = Median(measured.curlMd5Seconds);
    const double throttledVerified = Median(measured.throttledOurs);
    const double throttledCurlOnly = Median(measured.throttledCurl);
    const double oursRate = mib / Median(measured.oursReceived);
    const double curlRate = mib / Median(measured.curlSeconds);
    const double growthMiB = static_cast<double>(measured.largeHwm - measured.smallHwm) / 1024.0;
    const std::string size = std::to_string(setup.largeMiB) + " MiB";

    bool allMet = true;
    std::cout << "\nMedians of " << kRounds << " rounds, " << size << " file:\n";
    Row("", "updater", "reference", "ratio and target");
    Row("(a) MD5 (MiB/s)", Fixed(checkRate, 0, " ComputeChecksum"), Fixed(md5sumRate, 0, " md5sum"),
        Verdict(checkRate / md5sumRate, false, 1.0, allMet));
    Row("(b) to a verified file, loopback (s)", Fixed(verified, 2, " downloader"),
        Fixed(curlMd5, 2, " curl -o && md5sum"), Verdict(verified / curlMd5, true, 0.75, allMet));
    Row("(c) to a verified file, " + Fixed(setup.rateKiB / 1024.0, 1, " MiB/s") + " (s)",
        Fixed(throttledVerified, 2, " downloader"), Fixed(throttledCurlOnly, 2, " curl -o"),
        Verdict(throttledVerified / throttledCurlOnly, true, 1.05, allMet));
    Row("(d) download, loopback (MiB/s)", Fixed(oursRate, 0, " downloader"), Fixed(curlRate, 0, " curl -o"),
        Verdict(oursRate / curlRate, false, 1.0, allMet));
    Row("(d) peak RSS, " + std::to_string(setup.smallMiB) + " MiB download",
        Fixed(measured.smallHwm / 1024.0, 1, " MiB"), "", "");
    const bool flat = growthMiB <= 1.0;
    allMet = allMet && flat;
    Row("(d) peak RSS, " + size + " download", Fixed(measured.largeHwm / 1024.0, 1, " MiB"), "",
        Fixed(growthMiB, 2, " MiB growth ") + (flat ? "[met: <= 1 MiB]" : "[MISSED: <= 1 MiB]"));
    std::cout << "all downloads verified: " << (measured.allVerified ? "yes" : "NO")
              << "; digests agree with md5sum: " << (measured.sameDigest ? "yes" : "NO")
              << "; all targets met: " << (allMet ? "yes" : "NO") << "\n";
}

// The sizes from the command line; false (with the usage said) when it is
// wrong.
bool ParseSizes(int argc, char** argv, Setup& setup)
{
    setup.largeMiB = 1024;
    if (argc == 3 && std::string(argv[1]) == "--size-mib")
        setup.largeMiB = std::atoll(argv[2]);
    else if (argc != 1)
    {
        std::cerr << "usage: bench_download [--size-mib N]\n";
        return false;
    }
    if (setup.largeMiB < 4)
    {
        std::cerr << "bench_download: --size-mib needs at least 4\n";
        return false;
    }
    setup.smallMiB = setup.largeMiB < 256 ? setup.largeMiB / 4 : 64;
    setup.largeSize = setup.largeMiB * kMiB;
    setup.smallSize = setup.smallMiB * kMiB;
    // nginx's limit_rate, in KiB per second, for about kThrottledSeconds per download.
    setup.rateKiB =
        std::max<std::int64_t>(64, static_cast<std::int64_t>(setup.largeMiB * 1024 / kThrottledSeconds));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--child-download")
        return RunChildDownload(argv[2], argv[3], argv[4], std::atoll(argv[5]));

    Setup setup;
    if (!ParseSizes(argc, argv, setup))
        return 2;

    testsupport::TempDir site;
    testsupport::TempDir downloads;
    setup.site = site.Path();
    setup.target = downloads / "download.dmg";
    std::cout << "Preparing " << setup.largeMiB << " MiB and " << setup.smallMiB << " MiB files...\n"
              << std::flush;
    MakeFile(site / "large.dmg", setup.largeSize);
    MakeFile(site / "small.dmg", setup.smallSize);
    double ignored = 0;
    setup.largeMd5 = Md5sum(site / "large.dmg", ignored);
    setup.smallMd5 = Md5sum(site / "small.dmg", ignored);

    testsupport::NginxServer nginx(site.Path());
    testsupport::NginxServer::Options throttledOptions;
    throttledOptions.root = site.Path();
    throttledOptions.extraConfig = "    limit_rate " + std::to_string(setup.rateKiB) + "k;\n";
    testsupport::NginxServer throttled(throttledOptions);
    if (!nginx.Started() || !throttled.Started())
    {
        std::cerr << "nginx did not start: " << nginx.ErrorLog() << throttled.ErrorLog() << "\n";
        return 1;
    }

    Measurements measured;
    MeasureMd5(setup, measured);
    if (!MeasureLoopback(setup, nginx.Url("/large.dmg"), measured) ||
        !MeasureThrottled(setup, throttled.Url("/large.dmg"), measured))
        return 1;
    MeasureSmall(setup, nginx.Url("/small.dmg"), measured);
    PrintReport(setup, measured);
    return measured.allVerified && measured.sameDigest ? 0 : 1;
}
