// sync_loop: SyncModule::Sync, the module's main loop on the owner's thread.
//
// Full passes from the root pair until a pass began with both sides indexed
// once; then queued events one by one, falling back to a full pass whenever
// event handling gives up. A full pass that keeps failing is retried after
// 1 s, doubling to 30 s. Every wait goes through the tools clock.
#include <stdexcept>

#include "sync_module.h"

namespace {

const char *const kRootMid = "1";
const int kIdlePauseMs = 1000;
// Full-pass phase: seconds of waiting for an event between passes.
const int kFullPassEventWaitSeconds = 60;
const int64_t kRetryFirstMs = 1000;
const int64_t kRetryMaxMs = 30000;

// Full passes until one began with both sides indexed once.
void FullPassPhase(SyncModule &m) {
    bool latched = false;
    while (true) {
        m.ThrowIfWorkerFailed();
        if (m.mTableIndexed[FileTableType::Local] && m.mTableIndexed[FileTableType::Remote]) latched = true;
        m.event_queue.clear();
        bool passed = false;
        try {
            m.TreeSync(kRootMid, true);
            m.CopyItemsInForgottenFolders();
            Log_Print("Sync Over\n");
            passed = true;
        } catch (const std::runtime_error &e) {
            Log_Print("Exception TreeSync %s\n", e.what());
        }
        if (passed && latched) {
            Log_Print("First Sync Over\n");
            return;
        }
        for (int i = 0; i < kFullPassEventWaitSeconds && m.event_queue.empty(); ++i) {
            m.ThrowIfWorkerFailed();
            Sleep_Ms(1000);
        }
        m.taskManager.Wait();
    }
}

// One full reconciliation in the event phase, repeated until it completes.
void FullPassUntilDone(SyncModule &m, Backoff &retry) {
    while (true) {
        try {
            m.taskManager.Wait();
            m.TreeSync(kRootMid, true);
            m.CopyItemsInForgottenFolders();
            Log_Print("Sync Over\n");
            m.taskManager.Wait();
            m.upDB->ClearMid();
            retry.Reset();
            return;
        } catch (const std::runtime_error &e) {
            Log_Print("Exception TreeSync %s\n", e.what());
        }
        m.taskManager.Wait();
        m.ThrowIfWorkerFailed();
        retry.Wait();
    }
}

void EventPhase(SyncModule &m) {
    Backoff retry(kRetryFirstMs, kRetryMaxMs);
    while (true) {
        m.ThrowIfWorkerFailed();
        if (m.event_queue.empty()) {
            if (!m.bEventSync) {
                m.bEventSync = true;
                Log_Print("Enable EventSync\n");
            }
            if (m.bSyncing) {
                Log_Print("Sync Idle\n");
                m.bSyncing = false;
            }
            Sleep_Ms(kIdlePauseMs);
            continue;
        }
        m.bSyncing = true;
        if (m.bEventSync) {
            try {
                m.EventSync();
                m.iDoneEvent = 0;
                if (m.bEventSync) continue;
            } catch (const std::runtime_error &e) {
                Log_Print("Exception EventSync %s\n", e.what());
                m.bEventSync = false;
                Log_Print("Disable EventSync\n");
            }
            m.iDoneEvent = 0;
            m.taskManager.Wait();
        }
        m.event_queue.clear();
        FullPassUntilDone(m, retry);
    }
}

}  // namespace

void SyncModule::Sync() {
    upDB->ClearMid();
    while (!mTableIndexed[FileTableType::Local]) {
        ThrowIfWorkerFailed();
        Log_Print("indexing...%d %d\n", (int)mTableIndexed[FileTableType::Local],
                  (int)mTableIndexed[FileTableType::Remote]);
        Sleep_Ms(1000);
    }
    FullPassPhase(*this);
    EventPhase(*this);
}
