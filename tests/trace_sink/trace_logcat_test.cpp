// KOR_TraceToLogcat: what reaches the log for one call, read back from
// stderr. With the log library's host build each record is printed as
// "TAG P MM-DD HH:MM:SS PID TID " (the numbers padded to five places) and
// its text (its further lines follow as they are), so the records can be
// told apart; the stderr fall-back writes each record's text and a '\n'.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "talvo_adapt.h"

#if defined(DZ_TEST_LOGCAT)
#include <android/log.h>
#endif

namespace {

#if defined(DZ_TEST_LOGCAT)
struct Record {
    std::string tag;
    char priority;
    std::string text;
};

// Splits what the log library printed into records; lines before the first
// header (plain stderr output) are returned in *plain.
std::vector<Record> ParseRecords(const std::string &out, std::string *plain)
{
    static const std::regex header(R"(^(\S+) ([VDIWEF]) \d\d-\d\d \d\d:\d\d:\d\d +\d+ +\d+ (.*)$)");
    std::vector<Record> records;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        std::smatch m;
        if (std::regex_match(line, m, header)) {
            records.push_back({m[1], m[2].str()[0], m[3]});
        } else if (!records.empty()) {
            records.back().text += "\n" + line;
        } else if (plain != nullptr) {
            *plain += line + "\n";
        }
        pos = end + 1;
    }
    return records;
}
#endif

std::string Captured(const std::string &text, bool null = false)
{
    testing::internal::CaptureStderr();
    KOR_TraceToLogcat(null ? nullptr : text.data(), static_cast<uint32_t>(text.size()), nullptr);
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

class TraceToLogcat : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(DZ_TEST_LOGCAT)
        // The host build drops records below INFO unless told otherwise.
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
#endif
    }
};

std::string Lines(const char *line, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i) s += line;
    return s;
}

TEST_F(TraceToLogcat, RecordsPerCall)
{
    // 34 lines of 30 bytes fill 1020 of a record's 1023 bytes: the 35th
    // starts the next record.
    const std::string line = std::string(28, 'a') + "\r\n";
    const std::string bare = std::string(28, 'a');
    struct Case {
        const char *name;
        std::string input;
        bool null;
        std::vector<std::string> records;
    } cases[] = {
        {"one send", "PID is 1\r\nulpid is 2\r\nulfid is 0\r\n", false, {"PID is 1\nulpid is 2\nulfid is 0"}},
        {"refused after its first line", "PID is 5\r\n", false, {"PID is 5"}},
        {"carriage returns inside lines", "a\rb\r\r\nc\r\n", false, {"ab\nc"}},
        {"no line end at all", "PID is 7", false, {"PID is 7"}},
        {"null text", "PID is 1\r\n", true, {}},
        {"zero length", "", false, {}},
        {"long text cut after a line end",
         Lines(line.c_str(), 40),
         false,
         {Lines((bare + "\n").c_str(), 33) + bare, Lines((bare + "\n").c_str(), 5) + bare}},
        {"long text without line ends", std::string(1500, 'x'), false, {std::string(1023, 'x'), std::string(477, 'x')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = Captured(c.input, c.null);
#if defined(DZ_TEST_LOGCAT)
        std::string plain;
        const std::vector<Record> got = ParseRecords(out, &plain);
        EXPECT_EQ(plain, "") << "text outside a log record";
        ASSERT_EQ(got.size(), c.records.size()) << out;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].tag, "dozudovur");
            EXPECT_EQ(got[i].priority, 'D');
            EXPECT_EQ(got[i].text, c.records[i]) << "record " << i;
        }
#else
        std::string want;
        for (const std::string &r : c.records) want += r + "\n";
        EXPECT_EQ(out, want);
#endif
    }
}

// Several threads' sends through the sink: no record is split or mixed
// with another thread's.
TEST_F(TraceToLogcat, ConcurrentCallsStayWhole)
{
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string lines = "PID is " + std::to_string(t) + "\r\nulpid is 2\r\nulfid is 0\r\n";
            for (int i = 0; i < 200; ++i) KOR_TraceToLogcat(lines.data(), static_cast<uint32_t>(lines.size()), nullptr);
        });
    }
    for (std::thread &th : threads) th.join();
    fflush(stderr);
    const std::string out = testing::internal::GetCapturedStderr();
#if defined(DZ_TEST_LOGCAT)
    const std::vector<Record> got = ParseRecords(out, nullptr);
    ASSERT_EQ(got.size(), 800U);
    for (const Record &r : got) {
        EXPECT_TRUE(std::regex_match(r.text, std::regex("PID is [0-3]\nulpid is 2\nulfid is 0"))) << r.text;
    }
#else
    // Each record is three lines; a split or mixed one breaks the pattern.
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
        lines.push_back(out.substr(pos, end - pos));
    }
    ASSERT_EQ(lines.size(), 2400U) << "the text does not end in a whole record";
    for (size_t i = 0; i < lines.size(); i += 3) {
        EXPECT_TRUE(lines[i].size() == 8 && lines[i].compare(0, 7, "PID is ") == 0 && lines[i][7] >= '0' &&
                    lines[i][7] <= '3' && lines[i + 1] == "ulpid is 2" && lines[i + 2] == "ulfid is 0")
            << "record " << i / 3 << ": " << lines[i] << " | " << lines[i + 1] << " | " << lines[i + 2];
    }
#endif
}

#if defined(DZ_TEST_LOGCAT)
// The adapter's reports: each line still goes to its descriptor, and also
// as a record of tag "neb_os_adapter" without the line's own prefix.
TEST_F(TraceToLogcat, AdapterReportsAreRecordsToo)
{
    int x = 0;
    testing::internal::CaptureStderr();
    RAXO_MemTypeFreeD(&x, 0, 42, "report_test.c");
    std::string plain;
    std::vector<Record> got = ParseRecords(testing::internal::GetCapturedStderr(), &plain);
    EXPECT_NE(plain.find("neb_os_adapter: bad free of"), std::string::npos) << plain;
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].tag, "neb_os_adapter");
    EXPECT_EQ(got[0].priority, 'E');
    EXPECT_EQ(got[0].text.rfind("bad free of ", 0), 0U) << got[0].text;
    EXPECT_NE(got[0].text.find("report_test.c:42"), std::string::npos) << got[0].text;

    void *block = RAXO_MemTypeMallocD(24, 0, 7, "leak_test.c");
    ASSERT_NE(block, nullptr);
    FILE *fd = tmpfile();
    ASSERT_NE(fd, nullptr);
    testing::internal::CaptureStderr();
    RAXO_MemReportLeaks(fileno(fd));
    got = ParseRecords(testing::internal::GetCapturedStderr(), nullptr);
    RAXO_MemTypeFreeD(block, 0, 9, "leak_test.c");
    std::string report(1 << 16, '\0');
    rewind(fd);
    report.resize(fread(&report[0], 1, report.size(), fd));
    fclose(fd);
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = report.find('\n', pos)) != std::string::npos; pos = end + 1) {
        lines.push_back(report.substr(pos, end - pos));
    }
    ASSERT_EQ(got.size(), lines.size()) << report;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(got[i].tag, "neb_os_adapter");
        EXPECT_EQ(got[i].priority, 'W');
        EXPECT_EQ("neb_os_adapter: " + got[i].text, lines[i]);
    }
    bool listed = false;
    for (const std::string &l : lines)
        listed = listed || l.find("24 bytes, memory type 0, allocated at leak_test.c:7") != std::string::npos;
    EXPECT_TRUE(listed) << report;
}
#endif

}  // namespace
