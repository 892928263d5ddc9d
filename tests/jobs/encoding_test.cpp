// The steps of an encoding job, on a client without a socket: the reader it
// chooses, the card connection it opens when the card state shows none, its
// one notification, its lines, and the bound on jobs in flight.
#include <regex>

#include <gtest/gtest.h>

#include "../readers/harness.h"

namespace corvane::jobs {
namespace {

using test::StderrCapture;

struct EncodingJob : ::testing::Test, test::ClientHarness {
    void SetUp() override {
        settings.limits.jobDuration = std::chrono::milliseconds(5);
        make(true);
    }
    // Starts a job for T1 and returns its process id.
    std::string encode() {
        const std::string answer = call("EncodeFromQueue", R"(["T1",null])");
        std::smatch m;
        const std::regex id(R"re("(proc_T1_[0-9]+)")re");
        EXPECT_TRUE(std::regex_match(answer, m, id)) << answer;
        return m.size() > 1 ? m[1].str() : "";
    }
};

TEST_F(EncodingJob, WithoutAReaderItReportsTheError) {
    StderrCapture cap;
    const std::string pid = encode();
    drain();
    EXPECT_EQ(frames,
              (std::vector<std::string>{R"({"message":"No reader available","processId":")" + pid +
                                        R"(","type":"Error"})"}));
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{
                  "[device_0] Encoding from queue: templateID=T1, processID=" + pid,
                  "[device_0] Starting encoding workflow for " + pid,
                  "[device_0] No connected reader available for encoding",
                  "Sent error notification for process " + pid + ": No reader available",
              }));
    EXPECT_EQ(lastError(),
              R"({"code":"","message":"No reader available","method":"EncodeFromQueue"})");
}

TEST_F(EncodingJob, ItOpensTheCardConnectionOnlyWhenTheCardStateShowsNone) {
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, const char*>> before;
        bool connects;  // the job opens the card connection
        const char* connectedAfter;
    };
    const Case cases[] = {
        {"attached only", {{"ConnectToReader", R"(["r"])"}}, true, "true"},
        {"card connection open",
         {{"ConnectToReader", R"(["r"])"}, {"ConnectToCard", R"(["r"])"}},
         false,
         "true"},
        // Replacing the entry leaves the card state open: the job goes by it.
        {"entry replaced after its card was opened",
         {{"ConnectToReader", R"(["r"])"},
          {"ConnectToCard", R"(["r"])"},
          {"ConnectToReader", R"(["r"])"}},
         false,
         "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        make(true);
        frames.clear();
        for (const auto& [method, args] : c.before) call(method, args);
        StderrCapture cap;
        const auto started = std::chrono::steady_clock::now();
        const std::string pid = encode();
        drain();
        EXPECT_GE(std::chrono::steady_clock::now() - started, settings.limits.jobDuration);
        EXPECT_EQ(frames,
                  (std::vector<std::string>{
                      R"({"processId":")" + pid +
                      R"(","state":"Success","templateId":"T1","type":"ProcessCompleted"})"}));
        EXPECT_EQ(cap.has("[device_0] Connected to card on r"), c.connects);
        EXPECT_TRUE(cap.has("[device_0] Encoding completed: " + pid));
        EXPECT_EQ(call("IsConnectedToCard", R"(["r"])"), c.connectedAfter);
    }
}

TEST_F(EncodingJob, JobsInFlightAreBounded) {
    settings.limits.jobsPerConnection = 2;
    call("ConnectToReader", R"(["r"])");
    encode();
    encode();
    const std::string third = encode();
    // The third is refused at once, before the others have ended.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"message":"Too many jobs in progress","processId":")" + third +
                             R"(","type":"Error"})");
    drain();
    EXPECT_EQ(frames.size(), 3u);
    EXPECT_EQ(client->jobs, 0);
    encode();  // room again
    drain();
    EXPECT_EQ(frames.size(), 4u);
    EXPECT_NE(frames.back().find("ProcessCompleted"), std::string::npos);
}

TEST_F(EncodingJob, AJobRunsToItsEndWhenItsConnectionHasGone) {
    call("ConnectToReader", R"(["r"])");
    StderrCapture cap;
    const std::string pid = encode();
    client->close();
    client.reset();
    drain();
    EXPECT_TRUE(cap.has("[device_0] Encoding completed: " + pid));
}

}  // namespace
}  // namespace corvane::jobs
