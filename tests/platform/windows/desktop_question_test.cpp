// The desktop question on Windows: asked as a dialog, and told as failed,
// not as the user's refusal, where there is no desktop to show it on (Wine
// without a display); where one showed it, taking it back dismisses it.
#include "platform/desktop_question.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// The events of the first batch that comes within limit.
std::vector<DesktopEvent> eventsWithin(Desktop& d, std::chrono::milliseconds limit) {
    const Waitable on[] = {d.waitable()};
    std::vector<DesktopEvent> events;
    if (waitFor(on, limit).ready) {
        EXPECT_EQ(d.process(events), "");
    }
    return events;
}

TEST(DesktopQuestion, WithoutADesktopTheQuestionFailsElseItIsTakenBack) {
    Desktop d("");
    const Asked asked = d.ask({"Corvane",
                               "A site asks",
                               "Allow it?",
                               {{"session", "Allow for this session"}, {"deny", "Deny"}},
                               10s});
    ASSERT_EQ(asked.error, "");
    ASSERT_NE(asked.question, 0u);
    ASSERT_TRUE(d.connected());
    std::vector<DesktopEvent> events = eventsWithin(d, 1s);
    if (events.empty()) {
        // On a desktop: the dialog is up until taken back.
        d.close(asked.question);
        events = eventsWithin(d, 5s);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, DesktopEvent::Kind::Dismissed);
    } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, DesktopEvent::Kind::Failed);
        EXPECT_NE(events[0].text.find("no desktop"), std::string::npos) << events[0].text;
    }
    EXPECT_EQ(events[0].question, asked.question);
    // Nothing more comes of it.
    EXPECT_TRUE(eventsWithin(d, 100ms).empty());
}

}  // namespace
}  // namespace corvane::platform
