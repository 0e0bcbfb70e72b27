/*
 * Checks how EventQueue merges, orders and drops sync events between the threads that push and the
 * one that pops. An event is known by its side and its row id, and a push may be swallowed,
 * replace a queued event or go to the tail, depending on what is already queued for that key. The
 * tests push a sequence, then empty the queue through Drain and compare what is left. Overflow,
 * the observer callback and concurrent pushes are covered at the end.
 */
#include "filedatabase.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A tuple brings its own comparison, so whole sequences of events can be compared at once.
typedef std::tuple<FileTableType, SyncState, std::string> Ev;

const FileTableType L = FileTableType::Local;
const FileTableType R = FileTableType::Remote;
const FileTableType O = FileTableType::Other;

// Popping is the only way the contents are read, so the queue is empty afterwards.
std::vector<Ev> Drain(EventQueue &q) {
    std::vector<Ev> out;
    while (!q.empty()) {
        SyncEvent e = q.pop_front();
        out.emplace_back(e.tableType, e.syncState, e.str_fid);
    }
    return out;
}

}  // namespace

TEST(EventQueue, NamesAndOtherSide) {
    EXPECT_STREQ(NameOf(FileTableType::Remote), "Remote");
    EXPECT_STREQ(NameOf(SyncState::Moved), "Moved");
    EXPECT_EQ(GetNextType(L), R);
    EXPECT_EQ(GetNextType(R), L);
    // Other has no opposite side; it leads to Local.
    EXPECT_EQ(GetNextType(O), L);
    // A numeric row id becomes decimal text, and this one does not fit in 32 bits.
    EXPECT_EQ(SyncEvent(L, SyncState::New, int64_t(12345678901LL)).str_fid, "12345678901");
}

TEST(EventQueue, EmptyQueueHandsOutTheEmptyMark) {
    EventQueue q;
    // Popping an empty queue returns at once with this mark; it neither waits nor throws.
    SyncEvent e = q.pop_front();
    EXPECT_EQ(e.tableType, O);
    EXPECT_EQ(e.syncState, SyncState::NoChanged);
    EXPECT_EQ(e.str_fid, "0");
    EXPECT_TRUE(q.empty());
}

// Coalescing per side and row: each case pushes its events into a new queue
// and reads back what is left, oldest first.
TEST(EventQueue, CoalescingTable) {
    struct Case {
        const char *name;
        std::vector<Ev> pushed;
        std::vector<Ev> left;
    };
    const SyncState N = SyncState::New, C = SyncState::Changed, M = SyncState::Moved,
                    D = SyncState::Deleted, E = SyncState::Error;
    std::vector<Case> cases = {
        {"same event twice", {Ev(L, C, "12"), Ev(L, C, "12")}, {Ev(L, C, "12")}},
        {"first of New/Changed wins", {Ev(L, N, "12"), Ev(L, C, "12")}, {Ev(L, N, "12")}},
        {"first of Moved/Changed wins",
         {Ev(R, M, "3"), Ev(R, N, "4"), Ev(R, C, "3")},
         {Ev(R, M, "3"), Ev(R, N, "4")}},
        {"deletion replaces and moves to the tail",
         {Ev(L, C, "12"), Ev(L, N, "13"), Ev(L, D, "12")},
         {Ev(L, N, "13"), Ev(L, D, "12")}},
        {"change after deletion replaces it",
         {Ev(L, D, "12"), Ev(L, N, "13"), Ev(L, C, "12")},
         {Ev(L, N, "13"), Ev(L, C, "12")}},
        {"sides are independent", {Ev(L, C, "7"), Ev(R, C, "7")}, {Ev(L, C, "7"), Ev(R, C, "7")}},
        {"error messages queued once",
         {Ev(O, E, "upload failed"), Ev(O, E, "upload failed"), Ev(O, E, "other")},
         {Ev(O, E, "upload failed"), Ev(O, E, "other")}},
    };
    // Position matters as much as content. New then Changed for row 12 leaves New in its old
    // place, but a deletion of row 12 removes the queued change and joins the tail, so row 13,
    // queued in between, comes out first.
    for (const Case &c : cases) {
        EventQueue q;
        for (const Ev &e : c.pushed)
            q.push_back(SyncEvent(std::get<0>(e), std::get<1>(e), std::get<2>(e)));
        EXPECT_EQ(Drain(q), c.left) << c.name;
    }
}

// Both pop and clear must forget the row together with its event. Otherwise the next change to it
// would be taken for a duplicate and lost.
TEST(EventQueue, RowCanBeQueuedAgainAfterPop) {
    EventQueue q;
    q.push_back(SyncEvent(L, SyncState::Changed, "12"));
    q.pop_front();
    q.push_back(SyncEvent(L, SyncState::Changed, "12"));
    EXPECT_EQ(q.size(), 1u);
    q.clear();
    EXPECT_TRUE(q.empty());
    q.push_back(SyncEvent(L, SyncState::Changed, "12"));
    EXPECT_EQ(q.size(), 1u);
}

TEST(EventQueue, OverflowLeavesOneErrorEventThenWorksNormally) {
    EventQueue q;
    // All ids differ, so nothing is merged and the queue is filled exactly to its limit.
    for (size_t i = 0; i < EventQueue::MaxEventQueueSize; i++)
        q.push_back(SyncEvent(L, SyncState::New, int64_t(i + 1)));
    EXPECT_EQ(q.size(), EventQueue::MaxEventQueueSize);

    // One push too many discards the whole backlog, including the new event, and leaves a single
    // error event in its place.
    q.push_back(SyncEvent(R, SyncState::New, "99999"));
    EXPECT_EQ(q.size(), 1u);
    q.push_back(SyncEvent(L, SyncState::New, "1"));  // row 1 is no longer queued
    EXPECT_EQ(Drain(q), (std::vector<Ev>{Ev(O, SyncState::Error, "0"), Ev(L, SyncState::New, "1")}));
}

TEST(EventQueue, ObserverSeesEveryPush) {
    EventQueue q;
    int seen = 0;
    q.event_callback = [&](const SyncEvent &) { seen++; };
    q.push_back(SyncEvent(L, SyncState::New, "1"));
    q.push_back(SyncEvent(L, SyncState::New, "1"));
    // The callback also runs for the second push, although that one is merged and the size stays
    // at one.
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(q.size(), 1u);
}

TEST(EventQueue, ProducersOnManyThreads) {
    EventQueue q;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&q, t] {
            for (int i = 0; i < 500; i++)
                q.push_back(SyncEvent(t % 2 ? L : R, SyncState::Changed, int64_t(i)));
        });
    for (std::thread &t : threads) t.join();
    // Two threads push to each side with the same 500 ids, so the 2000 pushes merge into 2 × 500
    // events.
    EXPECT_EQ(q.size(), 1000u);
}
