// The point-cloud record and the text file: contents checked against a
// reference written with std::ostream manipulators, and the log lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "point_cloud.hpp"
#include "point_cloud_file.hpp"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// Collects what the code under test writes to std::cout.
class CoutCapture {
public:
    // Members are initialised in declaration order, so captured_ already exists when its buffer is
    // handed to std::cout, and the buffer that std::cout had before goes into previous_. With the
    // two declarations swapped, this line would use a stream that is not constructed yet.
    CoutCapture() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
    // Putting the old buffer back keeps std::cout from pointing into captured_ after it is gone.
    // Two captures may be nested, as in the append failure test: the later one is destroyed first
    // and hands std::cout back to the earlier one.
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    CoutCapture(const CoutCapture &) = delete;
    CoutCapture &operator=(const CoutCapture &) = delete;

    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf *previous_;
};

// A directory of its own per test, removed afterwards.
class ScratchDirectory {
public:
    // The name comes from the running test, so an object of this class must be made inside a test
    // body. Parameterised names contain slashes, which would become nested directories:
    // Cases/AppendToFile with MatchesStreamReference/AllColumns turns into
    // pcfile_Cases_AppendToFile_MatchesStreamReference_AllColumns.
    ScratchDirectory() {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("pcfile_") + info->test_suite_name() + "_" + info->name();
        for (char &c : name) {
            if (c == '/') c = '_';
        }
        path_ = fs::temp_directory_path() / name;
        // Files left by an earlier run that was cut short would otherwise be appended to or read
        // back as results.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDirectory() {
        // The overload with an error code does not report a failed removal by throwing, which
        // would end the program from inside a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string readFile(const std::string &name) {
    // Binary mode keeps the line ends as they are on disk, since the tests compare bytes. A file
    // that cannot be opened reads as an empty string, not as an error.
    std::ifstream file(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The arrays of one packet as a test builds it; absent columns stay empty.
struct Packet {
    std::vector<float> coordinates;
    std::vector<uint16_t> intensity;
    std::vector<uint16_t> laserLineThickness;
    std::vector<uint32_t> profileIndex;
    std::vector<uint32_t> columnIndex;
    // When false, make() passes null for the coordinates while pointCount() still counts them,
    // which gives a cloud that claims points but has no positions.
    bool withCoordinates = true;

    uint32_t pointCount() const { return static_cast<uint32_t>(coordinates.size() / 3); }

    PointCloud make() const {
        // An empty vector may still return a non-null data(), so absence is decided by empty() and
        // passed on as an explicit null pointer.
        auto dataOrNull = [](const auto &v) { return v.empty() ? nullptr : v.data(); };
        return PointCloud(pointCount(), withCoordinates ? coordinates.data() : nullptr,
                          dataOrNull(intensity), dataOrNull(laserLineThickness),
                          dataOrNull(profileIndex), dataOrNull(columnIndex));
    }
};

Packet fullPacket(std::vector<float> coordinates) {
    Packet p;
    p.coordinates = std::move(coordinates);
    // The count is read from p after the move, because the parameter no longer holds the values.
    // Each column then follows its own pattern, so a swapped column shows up: point 5 gets
    // intensity 105, thickness 5, profile 1 and column 1.
    const uint32_t n = p.pointCount();
    for (uint32_t i = 0; i < n; ++i) {
        p.intensity.push_back(static_cast<uint16_t>(100 + i));
        p.laserLineThickness.push_back(static_cast<uint16_t>(i % 7));
        p.profileIndex.push_back(i / 4);
        p.columnIndex.push_back(i % 4);
    }
    return p;
}

// The file as the stream manipulators write it, line by line.
std::string referenceHeader(float transportResolution) {
    std::ostringstream s;
    s << std::endl << "NOTE: transportRes = " << transportResolution << std::endl << std::endl;
    // std::left stays in force for the stream, but a width holds for one output only, so each
    // title needs its own setw.
    s << std::left << std::setw(10) << "id" << std::setw(12) << "p.x" << std::setw(12) << "p.y"
      << std::setw(12) << "p.z" << std::setw(12) << "Profile" << std::setw(10) << "Column"
      << std::setw(10) << "Intens." << std::setw(10) << "LLT" << std::endl;
    return s.str();
}

// The id goes in as the last number given out and comes back as the last one used, so calls for
// several clouds can be chained.
std::string referenceLines(const Packet &p, bool includeInvalidPoints, uint32_t &id) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3) << std::left;
    for (uint32_t i = 0; i < p.pointCount(); ++i) {
        const float x = p.coordinates[3 * i];
        // A comparison with NaN is false, so NaN needs its own test to be written. The limit is
        // exclusive: -999990 is left out and -999989.9 is kept. Leaving the loop round here,
        // before ++id, means that a skipped point uses up no number.
        if (!(x > -999990.0f || std::isnan(x) || includeInvalidPoints)) continue;
        s << std::setw(10) << ++id << std::setw(12) << x << std::setw(12)
          << p.coordinates[3 * i + 1] << std::setw(12) << p.coordinates[3 * i + 2];
        // An absent column leaves no blank field behind; the columns after it move to the left.
        if (!p.profileIndex.empty()) s << std::setw(12) << p.profileIndex[i];
        if (!p.columnIndex.empty()) s << std::setw(10) << p.columnIndex[i];
        if (!p.intensity.empty()) s << std::setw(10) << p.intensity[i];
        if (!p.laserLineThickness.empty()) s << std::setw(10) << p.laserLineThickness[i];
        s << std::endl;
    }
    return s.str();
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// ---- The record --------------------------------------------------------

TEST(PointCloudRecord, CopiesPresentArraysAndKeepsAbsentOnesNull) {
    Packet p = fullPacket({1, 2, 3, 4, 5, 6});
    // An empty vector reaches the constructor as null, so this column stands for one the sensor
    // did not send.
    p.laserLineThickness.clear();
    CoutCapture log;
    {
        // The inner scope ends the cloud's life before the last check, so that its deletion line
        // is in the log by then. The capture lies outside the scope because it has to see both
        // lines.
        PointCloud cloud = p.make();
        // The copy is the cloud's own: the packet's buffers may be reused.
        p.coordinates[0] = 99;
        p.intensity[1] = 99;
        EXPECT_EQ(cloud.pointCount, 2u);
        ASSERT_NE(cloud.coordinates, nullptr);
        EXPECT_EQ(std::vector<float>(cloud.coordinates.get(), cloud.coordinates.get() + 6),
                  (std::vector<float>{1, 2, 3, 4, 5, 6}));
        ASSERT_NE(cloud.intensity, nullptr);
        // The 101 is the 100 + 1 of fullPacket; a cloud that only pointed at the packet would show
        // the 99 written above.
        EXPECT_EQ(cloud.intensity[1], 101);
        EXPECT_EQ(cloud.laserLineThickness, nullptr);
        ASSERT_NE(cloud.profileIndex, nullptr);
        ASSERT_NE(cloud.columnIndex, nullptr);
        EXPECT_EQ(cloud.columnIndex[1], 1u);
        EXPECT_EQ(log.text(), "--- Point Cloud data created. \n");
    }
    EXPECT_EQ(log.text(), "--- Point Cloud data created. \n--- Point Cloud deleted. \n");
}

TEST(PointCloudRecord, ZeroPointsAndNoArrays) {
    CoutCapture log;
    {
        PointCloud cloud(0, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(cloud.pointCount, 0u);
        EXPECT_EQ(cloud.coordinates, nullptr);
        EXPECT_EQ(cloud.intensity, nullptr);
    }
    EXPECT_EQ(log.text(), "--- Point Cloud data created. \n--- Point Cloud deleted. \n");
}

// ---- Header ------------------------------------------------------------

class Header : public testing::TestWithParam<float> {};

TEST_P(Header, MatchesStreamReferenceAndReplacesTheFile) {
    ScratchDirectory dir;
    const std::string name = dir.file("cloud_1.txt");
    { std::ofstream(name) << "stale content that must go\n"; }
    CoutCapture log;
    // The temporary stream above is already closed, so the stale text is on disk when the header
    // is written. A function that appended, or that overwrote without truncating, would leave some
    // of it behind.
    writePointCloudFileHeader(name, GetParam());
    EXPECT_EQ(readFile(name), referenceHeader(GetParam()));
    EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(TransportResolutions, Header,
                         testing::Values(0.1f, 0.0f, 1.0f, 0.025f, 1234567.0f, 1e-7f, -0.0f, nan,
                                         inf));

TEST(Header, DefaultResolutionLinesExactly) {
    ScratchDirectory dir;
    const std::string name = dir.file("cloud.txt");
    writePointCloudFileHeader(name, 0.1f);
    // Each title is padded to its width, the last one too, so the line ends with LLT and seven
    // spaces before the line break.
    EXPECT_EQ(readFile(name),
              "\nNOTE: transportRes = 0.1\n\n"
              "id        p.x         p.y         p.z         Profile     Column    Intens.   LLT  "
              "     \n");
}

TEST(Header, UnopenablePathWritesNothingAndSaysNothing) {
    ScratchDirectory dir;
    // The parent directory does not exist, so this also pins that the header step creates no
    // directories.
    const std::string name = dir.file("missing_dir/cloud.txt");
    CoutCapture log;
    writePointCloudFileHeader(name, 0.1f);
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(log.text(), "");
}

// ---- Data lines --------------------------------------------------------

struct AppendCase {
    // The name becomes the suffix of the generated test name, so it has to be unique among the
    // cases and made of letters, digits or underscores.
    const char *name;
    std::vector<Packet> packets;
    bool includeInvalidPoints;
    // This is the last number already used, not the next one: with 41 here the first line written
    // gets 42.
    uint32_t firstLastId;
    uint32_t expectedLastId;
};

// GoogleTest finds this function through the namespace of AppendCase. Without it a failing case
// would be printed as the raw bytes of the struct.
void PrintTo(const AppendCase &c, std::ostream *os) { *os << c.name; }

Packet withoutIntensityAndThickness(Packet p) {
    p.intensity.clear();
    p.laserLineThickness.clear();
    return p;
}

Packet coordinatesOnly(std::vector<float> coordinates) {
    Packet p;
    p.coordinates = std::move(coordinates);
    return p;
}

// Removing the columns between profile and thickness checks that the thickness field follows the
// profile field directly.
Packet profileAndThicknessOnly(Packet p) {
    p.columnIndex.clear();
    p.intensity.clear();
    return p;
}

// Each row is one point. Four of the seven have an x that is written by default, and including
// invalid points gives all seven, which are the last ids 4 and 7 that the two cases below expect.
const std::vector<float> mixedValidity = {
    1.5f,        2,     3,  // written
    -1000000.0f, 0,     0,  // invalid marker
    -999990.0f,  0,     0,  // the limit itself is invalid
    -999989.9f,  1,     1,  // just above: written
    nan,         4,     5,  // NaN x is written
    -inf,        6,     7,  // below the limit
    inf,         -0.0f, 8,  // written
};

// The expected last id is the first one plus the number of lines written. Two clouds of three and
// two points end at 5, while a cloud without points, or with only invalid ones, leaves the id
// where it was.
std::vector<AppendCase> appendCases() {
    return {
        {"AllColumns", {fullPacket({1.5f, -2.25f, 3, 0.0625f, -0.0001f, 1e38f})}, false, 0, 2},
        {"SixFieldsWithoutIntensityAndThickness",
         {withoutIntensityAndThickness(fullPacket({1, 2, 3, 4, 5, 6, 7, 8, 9}))},
         false,
         0,
         3},
        {"CoordinatesOnly", {coordinatesOnly({1, 2, 3, -4, -5, -6})}, false, 0, 2},
        {"GapInOptionalColumns",
         {profileAndThicknessOnly(fullPacket({1, 2, 3, 4, 5, 6}))},
         false,
         0,
         2},
        {"InvalidPointsSkippedWithoutIds", {fullPacket(mixedValidity)}, false, 0, 4},
        {"InvalidPointsIncluded", {fullPacket(mixedValidity)}, true, 0, 7},
        {"TwoCloudsNumberedOnwards",
         {fullPacket({1, 1, 1, 2, 2, 2, 3, 3, 3}), fullPacket({4, 4, 4, 5, 5, 5})},
         false,
         0,
         5},
        {"IdsContinueFromLastId", {fullPacket({1, 1, 1, 2, 2, 2})}, false, 41, 43},
        {"ZeroPointCloud", {fullPacket({})}, false, 7, 7},
        {"OnlyInvalidPoints", {fullPacket({-1e6f, 1, 1, -1e7f, 2, 2})}, false, 3, 3},
        {"LongValuesWrittenWhole",
         {fullPacket({123456789.0f, -1e20f, -3.4e38f, 12345678.0f, -987654.25f, 1})},
         false,
         0,
         2},
    };
}

class AppendToFile : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendToFile, MatchesStreamReference) {
    const AppendCase &c = GetParam();
    ScratchDirectory dir;
    const std::string name = dir.file("cloud_1.txt");
    writePointCloudFileHeader(name, 0.1f);

    std::string expectedFile = referenceHeader(0.1f);
    // The reference and the code under test count separately, so a wrong id in one cloud cannot
    // carry over into the expected text of the next.
    uint32_t referenceId = c.firstLastId;
    uint32_t id = c.firstLastId;
    CoutCapture log;
    for (const Packet &p : c.packets) {
        expectedFile += referenceLines(p, c.includeInvalidPoints, referenceId);
        // The temporary cloud lives until the end of this statement. Its deletion is therefore
        // logged after its own save and before the next cloud is created, which is the order the
        // log check relies on.
        id = appendPointCloudToFile(name, c.includeInvalidPoints, p.make(), id);
    }
    EXPECT_EQ(id, c.expectedLastId);
    EXPECT_EQ(referenceId, c.expectedLastId);
    EXPECT_EQ(readFile(name), expectedFile);

    // Each cloud logs its creation, the save, then its deletion.
    const std::string perCloud =
        "--- Point Cloud data created. \n--- Saving Point Cloud data to file... Done!\n"
        "--- Point Cloud deleted. \n";
    std::string expectedWholeLog;
    for (std::size_t i = 0; i < c.packets.size(); ++i) expectedWholeLog += perCloud;
    EXPECT_EQ(log.text(), expectedWholeLog);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendToFile, testing::ValuesIn(appendCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AppendToFile, LinesAsWrittenOut) {
    // The reference above shares the stream's view of things; this pins the
    // bytes themselves for the cases a reader sees first.
    ScratchDirectory dir;
    // No header is written first, so the append has to create the file itself.
    const std::string name = dir.file("cloud.txt");
    Packet p;
    p.coordinates = {1.5f, -0.0f, 2.0f, -1000000.0f, 0, 0, 3.25f, 4, -5};
    p.profileIndex = {7, 8, 9};
    p.columnIndex = {1, 2, 3};
    CoutCapture log;
    EXPECT_EQ(appendPointCloudToFile(name, false, p.make(), 0), 2u);
    EXPECT_EQ(readFile(name),
              "1         1.500       -0.000      2.000       7           1         \n"
              "2         3.250       4.000       -5.000      9           3         \n");
}

TEST(AppendToFile, CloudLargerThanOneWriteBlock) {
    // Tens of megabytes cross many block boundaries; every line must survive.
    ScratchDirectory dir;
    const std::string name = dir.file("big.txt");
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(-1e4f, 1e4f);
    std::vector<float> coordinates(3 * 120000);
    for (float &v : coordinates) v = coordinate(random);
    // The step of 97 is no multiple of 3, so the marker falls on x, y and z in turn, and only on x
    // does it remove the point. That drops 1238 of the 120000 points, spread over the whole file.
    for (std::size_t i = 0; i < coordinates.size(); i += 97) coordinates[i] = -1e6f;
    const Packet p = fullPacket(std::move(coordinates));

    uint32_t referenceId = 0;
    const std::string expected = referenceLines(p, false, referenceId);
    CoutCapture log;
    EXPECT_EQ(appendPointCloudToFile(name, false, p.make(), 0), referenceId);
    EXPECT_EQ(readFile(name), expected);
}

TEST(AppendToFile, NoCoordinatesWritesNoLinesAndKeepsIds) {
    ScratchDirectory dir;
    const std::string name = dir.file("cloud.txt");
    writePointCloudFileHeader(name, 0.1f);
    Packet p = fullPacket({1, 2, 3, 4, 5, 6});
    p.withCoordinates = false;
    // The cloud is made before the capture starts, so its creation line stays out of the log and
    // the warning can be compared alone.
    const PointCloud cloud = p.make();
    CoutCapture log;
    EXPECT_EQ(appendPointCloudToFile(name, false, cloud, 12), 12u);
    EXPECT_EQ(readFile(name), referenceHeader(0.1f));
    EXPECT_EQ(log.text(), "WARN: point cloud without coordinates, no points written\n");
}

struct FailureCase {
    const char *name;
    std::string path;  // empty: inside a missing directory of the scratch directory
    int error;         // the errno the failure reports
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class AppendFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AppendFailure, ReportsFailedAndKeepsLastId) {
    ScratchDirectory dir;
    const std::string name =
        GetParam().path.empty() ? dir.file("missing_dir/cloud.txt") : GetParam().path;
    const PointCloud cloud = fullPacket({1, 2, 3, 4, 5, 6}).make();
    CoutCapture log;
    int error = 0;
    // The file was not opened, so no number was given out and the caller can go on from 5.
    EXPECT_EQ(appendPointCloudToFile(name, true, cloud, 5, &error), 5u);
    EXPECT_EQ(log.text(), "--- Saving Point Cloud data to file... Failed!\n");
    EXPECT_EQ(error, GetParam().error);

    // The header step reports the same failure, and logs nothing.
    CoutCapture headerLog;
    // A separate variable starting at 0 shows the header's own report; the error left by the
    // append would hide a header that reports nothing.
    int headerError = 0;
    writePointCloudFileHeader(name, 0.1f, &headerError);
    EXPECT_EQ(headerError, GetParam().error);
    EXPECT_EQ(headerLog.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, AppendFailure,
                         testing::Values(FailureCase{"MissingDirectory", "", ENOENT},
                                         FailureCase{"Directory", "/", EISDIR}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AppendToFile, WriteFailureIsReportedNotHidden) {
    // A full disk: the file opens, the lines do not arrive.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const PointCloud cloud = fullPacket({1, 2, 3, 4, 5, 6}).make();
    CoutCapture log;
    int error = 0;
    // Unlike a file that does not open, a failed write still returns the id after the last
    // formatted line. The caller has to look at the error, not at the id, to learn that the lines
    // are lost.
    EXPECT_EQ(appendPointCloudToFile("/dev/full", true, cloud, 0, &error), 2u);
    EXPECT_EQ(log.text(), "--- Saving Point Cloud data to file... Failed!\n");
    EXPECT_EQ(error, ENOSPC);

    int headerError = 0;
    writePointCloudFileHeader("/dev/full", 0.1f, &headerError);
    EXPECT_EQ(headerError, ENOSPC);
}

TEST(AppendToFile, AWholeFileReportsNoFailureAndTheFirstFailureStays) {
    ScratchDirectory dir;
    const std::string name = dir.file("cloud.txt");
    const PointCloud cloud = fullPacket({1, 2, 3, 4, 5, 6}).make();
    int error = 0;
    writePointCloudFileHeader(name, 0.1f, &error);
    appendPointCloudToFile(name, true, cloud, 0, &error);
    EXPECT_EQ(error, 0);

    // A later failure of the same save does not replace the first one.
    int earlier = EACCES;
    // On its own this call would report ENOENT, as the missing directory case above shows, so
    // finding EACCES afterwards proves that the earlier value was kept.
    appendPointCloudToFile(dir.file("missing_dir/cloud.txt"), true, cloud, 0, &earlier);
    EXPECT_EQ(earlier, EACCES);
}

}  // namespace
}  // namespace veltrane
