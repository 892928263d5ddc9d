// The desktop question on the tests' own session bus and notification
// service: what the user does comes back as the question's event, a question
// taken back leaves the screen, and a desktop that cannot show it says why.
#include "platform/desktop_question.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "notifications.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const DesktopQuestion kQuestion{
    "Corvane", "Allow?", "The site asks.", {{"yes", "Allow"}, {"no", "Deny"}}, 30'000ms};

// Handles what the desktop sends (the question itself goes out so) until an
// event comes or the limit passes; before each wait, step (if any) runs.
std::vector<DesktopEvent> nextEvents(Desktop& d, const std::function<void()>& step = {},
                                     std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    std::vector<DesktopEvent> events;
    while (events.empty() && Clock::now() < until) {
        if (step) step();
        auto wake = std::min(until, Clock::now() + 50ms);
        if (auto due = d.due()) wake = std::min(wake, *due);
        const Waitable on[] = {d.waitable()};
        waitFor(on, std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()));
        EXPECT_EQ(d.process(events), "");
    }
    return events;
}

struct DesktopTest : ::testing::Test {
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(home.start(why)) << why;
    }
    test::PrivateDesktop home;
};

TEST_F(DesktopTest, WhatTheUserDoesComesBack) {
    struct Case {
        const char* name;
        std::string action;  // "" dismisses
        DesktopEvent::Kind kind;
    };
    std::size_t asks = 0;
    for (const Case& c : {Case{"answered", "no", DesktopEvent::Kind::Answered},
                          Case{"dismissed", "", DesktopEvent::Kind::Dismissed}}) {
        SCOPED_TRACE(c.name);
        Desktop d(home.bus->address());
        const Asked asked = d.ask(kQuestion);
        ASSERT_NE(asked.question, 0u) << asked.error;
        ++asks;
        bool done = false;
        const auto events = nextEvents(d, [&] {
            if (done || home.notifications->prompts().size() < asks) return;
            home.notifications->answerOpen(c.action);
            done = true;
        });
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].question, asked.question);
        EXPECT_EQ(events[0].kind, c.kind);
        EXPECT_EQ(events[0].text, c.action);
    }
    const auto shown = home.notifications->prompts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].appName, "Corvane");
    EXPECT_EQ(shown[0].summary, "Allow?");
    EXPECT_EQ(shown[0].body, "The site asks.");
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"yes", "Allow", "no", "Deny"}));
    EXPECT_EQ(shown[0].expireMs, 30'000);
}

TEST_F(DesktopTest, AQuestionTakenBackLeavesTheScreen) {
    Desktop d(home.bus->address());
    const Asked asked = d.ask(kQuestion);
    ASSERT_NE(asked.question, 0u) << asked.error;
    // Closed once the desktop has said which notification it is.
    const auto events = nextEvents(d, [&] { d.close(asked.question); });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, DesktopEvent::Kind::Dismissed);
    EXPECT_EQ(home.notifications->closedByClient(),
              std::vector<uint32_t>{home.notifications->prompts().at(0).id});
}

TEST_F(DesktopTest, ADesktopThatCannotShowItSaysWhy) {
    Desktop nowhere("unix:path=" + home.dir + "/no-bus");
    const Asked refused = nowhere.ask(kQuestion);
    EXPECT_EQ(refused.question, 0u);
    EXPECT_EQ(refused.error.rfind("no session bus (", 0), 0u) << refused.error;
    EXPECT_FALSE(nowhere.connected());

    // A bus without a notification service.
    const std::string dir = home.dir + "/bare";
    std::filesystem::create_directories(dir);
    auto bare = test::PrivateBus::start(dir);
    ASSERT_TRUE(bare);
    Desktop d(bare->address());
    const Asked asked = d.ask(kQuestion);
    ASSERT_NE(asked.question, 0u) << asked.error;
    const auto events = nextEvents(d);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].question, asked.question);
    EXPECT_EQ(events[0].kind, DesktopEvent::Kind::Failed);
    EXPECT_EQ(events[0].text.rfind("no notification service (", 0), 0u) << events[0].text;
}

}  // namespace
}  // namespace corvane::platform
