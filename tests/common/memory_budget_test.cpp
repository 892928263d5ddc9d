#include "common/memory_budget.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Past the budget, the holder of the most is asked to shed it and the one
// asking waits until memory comes back; the largest holder, or a request
// larger than the budget, is refused.
TEST(MemoryBudget, ShedsTheLargestHolder) {
    MemoryBudget budget(100);
    MemoryBudget::Holder a, b, c;
    int shedA = 0, shedB = 0, freedB = 0;
    a.shed = [&] { ++shedA; };
    b.shed = [&] { ++shedB; };
    for (auto* h : {&a, &b, &c}) budget.enrol(*h);

    EXPECT_EQ(budget.take(a, 80), MemoryBudget::Take::Ok);
    EXPECT_EQ(budget.take(b, 10), MemoryBudget::Take::Ok);
    // b needs more than is left: a holds the most and is asked to shed.
    EXPECT_EQ(budget.take(b, 25, [&] { ++freedB; }), MemoryBudget::Take::Wait);
    EXPECT_EQ(shedA, 1);
    EXPECT_EQ(shedB, 0);
    // While a sheds, c waits too rather than shedding b or being refused.
    EXPECT_EQ(budget.take(c, 50), MemoryBudget::Take::Wait);
    EXPECT_EQ(shedB, 0);
    // What is left still goes to whoever fits.
    EXPECT_EQ(budget.take(c, 10), MemoryBudget::Take::Ok);
    budget.give(a, 80);
    EXPECT_EQ(freedB, 1);
    EXPECT_EQ(budget.take(b, 25), MemoryBudget::Take::Ok);
    EXPECT_EQ(budget.used(), 45u);

    // The largest holder asking for more is refused; so is more than the budget.
    EXPECT_EQ(budget.take(b, 60), MemoryBudget::Take::Refused);
    EXPECT_EQ(budget.take(c, 101), MemoryBudget::Take::Refused);
    EXPECT_FALSE(budget.tryTake(c, 60));
    EXPECT_EQ(b.held.load(), 35u);
    EXPECT_EQ(c.held.load(), 10u);
    budget.give(b, 35);
    budget.give(c, 10);
    EXPECT_EQ(budget.used(), 0u);
    for (auto* h : {&a, &b, &c}) budget.leave(*h);
}

// Holders that grow alike, as long messages read side by side do: the one
// asking is refused rather than the one that got furthest, so that the
// furthest finish; a holder far larger than the one asking is still shed.
TEST(MemoryBudget, HoldersGrowingAlikeLetTheFurthestFinish) {
    MemoryBudget budget(100);
    MemoryBudget::Holder lead, behind, small;
    int shedLead = 0;
    lead.shed = [&] { ++shedLead; };
    for (auto* h : {&lead, &behind, &small}) budget.enrol(*h);
    EXPECT_EQ(budget.take(lead, 70), MemoryBudget::Take::Ok);
    EXPECT_EQ(budget.take(behind, 25), MemoryBudget::Take::Ok);
    EXPECT_EQ(budget.take(behind, 25), MemoryBudget::Take::Refused);
    EXPECT_EQ(shedLead, 0);
    budget.give(behind, 25);
    EXPECT_EQ(budget.take(small, 5), MemoryBudget::Take::Ok);
    EXPECT_EQ(budget.take(small, 26), MemoryBudget::Take::Wait);
    EXPECT_EQ(shedLead, 1);
    budget.give(lead, 70);
    budget.give(small, 5);
    EXPECT_EQ(budget.used(), 0u);
    for (auto* h : {&lead, &behind, &small}) budget.leave(*h);

    // A holder about to parse a whole message sheds another however alike.
    MemoryBudget other(100);
    MemoryBudget::Holder whole, partial;
    int shedPartial = 0;
    partial.shed = [&] { ++shedPartial; };
    for (auto* h : {&whole, &partial}) other.enrol(*h);
    EXPECT_EQ(other.take(partial, 50), MemoryBudget::Take::Ok);
    EXPECT_EQ(other.take(whole, 40), MemoryBudget::Take::Ok);
    EXPECT_EQ(other.take(whole, 40), MemoryBudget::Take::Refused);
    EXPECT_EQ(other.take(whole, 40, {}, true), MemoryBudget::Take::Wait);
    EXPECT_EQ(shedPartial, 1);
    other.give(partial, 50);
    other.give(whole, 40);
    for (auto* h : {&whole, &partial}) other.leave(*h);
}

}  // namespace
}  // namespace corvane
