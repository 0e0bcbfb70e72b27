// task_manager: tasks and the bounded queue that runs them.
#include "task_manager.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <utility>

// GetJson and the default failure callback index this table directly with a TaskType, so the order
// must follow the enum's values, and a new type needs its name at the matching position.
const char *const Task::TypeName[9] = {
    "Upload",     "Download",     "Update",     "Verify",       "RemoteIndex",
    "LocalIndex", "CreateFolder", "DeleteFile", "DeleteFolder",
};

namespace {

// Polling is not one of the system's fixed waits: it keeps real time, so a
// test clock never turns it into a busy loop.
void PollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(TaskManager::CheckIntervalMS)); }

// Converting an out-of-range double to int is undefined, so the value is pinned first: 3e9 gives
// INT_MAX, -3e9 gives INT_MIN, and 2.9 is cut to 2.
int ClampToInt(double value) {
    if (!(value == value)) return 0;  // NaN
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

// ---- Task ------------------------------------------------------------------

Task::Task(TaskType type, std::string id) : str_id(std::move(id)), taskType(type) {}

// Destroying a running task blocks until its body ends, and Join still reports a failure. The
// catch takes what the callback throws, because an exception leaving a destructor would terminate
// the process. A task that was not started has no thread to wait for.
Task::~Task() {
    if (runStatus == Running) {
        try {
            Join();
        } catch (const std::exception &e) {
            Log_Print("Task %s exit with runtime_error %s\n", str_id.c_str(), e.what());
        }
    }
    if (worker.joinable()) worker.join();
}

// Moves the body out of the caller's variable. The future must be in place before Start, since
// IsFinish and Join learn the outcome through it.
void Task::SetTask(Body &task) {
    pack_task = std::move(task);
    result = pack_task.get_future();
}

void Task::SetExceptionCallBack(ExceptionCallback callback) { exception_callback = std::move(callback); }

Task::TaskType Task::GetTaskType() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return taskType;
}

std::string Task::GetFileID() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return str_id;
}

void Task::SetMsg(std::string msg) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    str_msg = std::move(msg);
}

void Task::SetSize(int64_t size) { iSize = size; }

// Created on first use and still owned by the task: the pointer holds until ResetFileMedia or the
// task's end.
File_Media *Task::GetFileMedia() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!upFM) upFM.reset(new File_Media());
    return upFM.get();
}

void Task::ResetFileMedia() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    upFM.reset();
}

Task::RunningStatus Task::GetStatus() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return runStatus;
}

Json Task::GetJson() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Json entry;
    // An empty Json means nothing to show; GetJsonStatus recognises it by the absent "type" and
    // leaves it out.
    if (!upFM || (taskType != Upload && taskType != Download && taskType != Update) || str_msg.empty())
        return entry;
    entry.AddObject("type", Json(TypeName[taskType]));
    entry.AddObject("info", Json(str_msg));
    Json progress;
    double rate = upFM->GetCurrentBW();
    double fraction = upFM->GetProgress();
    progress.AddObject("byterate", Json(rate));
    // Seconds left are size over rate, times the share still to go: 10,000,000 bytes at 1,000,000
    // per second with 0.25 done give 7.5, stored as 7. At a rate of 1 or less the field is
    // omitted.
    if (rate > 1.0)
        progress.AddObject("remain",
                           Json(ClampToInt(static_cast<double>(upFM->Get_Size()) / rate * (1.0 - fraction))));
    progress.AddObject("percentage", Json(ClampToInt(fraction * 100.0)));
    int64_t elapsed = tStartTime == 0 ? 0 : Now_Wall_Seconds() - tStartTime;
    progress.AddObject("elapsed", Json(elapsed));
    entry.AddObject("progress", progress);
    return entry;
}

void Task::Start() {
    // With the mutex held here, a body that calls a locking accessor at once waits until status
    // and start time are set.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // The thread first: when it cannot be made, the task stays New.
    worker = std::thread([this] { pack_task(this); });
    runStatus = Running;
    tStartTime = Now_Wall_Seconds();
}

bool Task::IsFinish() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // A task still New or already joined counts as finished; for a running one the zero wait only
    // polls the future.
    if (runStatus != Running) return true;
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Task::Join() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (runStatus != Running) return;
    }
    // The body's accessors take the mutex: wait without it.
    if (worker.joinable()) worker.join();
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Set before the result is read, so a later Join returns early and does not call get() on a
    // used future.
    runStatus = Finished;
    std::exception_ptr failure;
    try {
        result.get();
    } catch (const std::runtime_error &) {
        failure = std::current_exception();
    } catch (...) {
        // The callback accepts only a runtime_error, so other exceptions lose their text here. A
        // system_error derives from runtime_error and keeps its own.
        failure = std::make_exception_ptr(std::runtime_error("Unknown exception"));
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::runtime_error &e) {
            Log_Print("Task exception %s\n", e.what());
            if (exception_callback) exception_callback(e, taskType, str_id, str_msg, iSize.load());
        }
    }
    Log_Print("Task %s exit\n", str_id.c_str());
}

// ---- TaskManager -----------------------------------------------------------

TaskManager::TaskManager() {
    exception_callback = [](const std::runtime_error &e, Task::TaskType type, std::string id, std::string msg,
                            int64_t) {
        Log_Print("Default Execption CB %s %s %s %s\n", e.what(), Task::TypeName[type], id.c_str(), msg.c_str());
    };
    fMointer = std::thread(&TaskManager::MonitorThread, this);
}

TaskManager::~TaskManager() { Stop(); }

// AddTask hands each task the callback held at that moment, so a change reaches only tasks added
// later.
void TaskManager::SetExceptionCallback(Task::ExceptionCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(waitingMutex);
    exception_callback = std::move(callback);
}

void TaskManager::AddTask(Task::Body &&task, Task::TaskType type, std::string &id) {
    std::unique_lock<std::recursive_mutex> lock(waitingMutex);
    while (waitingTasks.size() >= iMaxWaitingTasks) {
        lock.unlock();
        PollPause();
        lock.lock();
    }
    // Ids are unique within a type, not across types. An id stays in the set from queueing until
    // Reap has joined its task, so a repeat is dropped with a log line while the first one waits
    // or runs.
    std::set<std::string> &ids = mapIDSet[type];
    if (ids.count(id) != 0) {
        Log_Print("Task already exist.\n");
        return;
    }
    std::unique_ptr<Task> upTask(new Task(type, id));
    upTask->SetTask(task);
    upTask->SetExceptionCallBack(exception_callback);
    waitingTasks.push_back(std::move(upTask));
    ids.insert(id);
}

void TaskManager::Wait() {
    Log_Print("Wait tasks\n");
    while (bRunning) {
        {
            // Where both mutexes are held, runningMutex is taken first; the reverse order could
            // deadlock. StartWaiting moves tasks under both, so none is missed here between the
            // two lists.
            std::lock_guard<std::recursive_mutex> running(runningMutex);
            std::lock_guard<std::recursive_mutex> waiting(waitingMutex);
            if (runningTasks.empty() && waitingTasks.empty()) return;
        }
        PollPause();
    }
    Log_Print("Wait tasks end\n");
}

Json TaskManager::GetJsonStatus() {
    Json list(Json::Type_Array);
    std::lock_guard<std::recursive_mutex> running(runningMutex);
    for (auto &task : runningTasks) {
        Json entry = task->GetJson();
        if (entry.Has("type")) list.ArrayAdd(entry);
    }
    return list;
}

void TaskManager::MonitorThread() {
    while (bRunning) {
        try {
            Mointer();
        } catch (const std::exception &e) {
            Log_Print("TaskManager runtime_error %s\n", e.what());
            PollPause();
        }
    }
}

void TaskManager::Mointer() {
    while (bRunning) {
        Reap();
        StartWaiting();
        PollPause();
    }
}

// Joins finished tasks and frees their ids. Failure callbacks run inside Join, thus on the monitor
// thread with both list mutexes held, and a slow one delays the starting of tasks.
void TaskManager::Reap() {
    std::lock_guard<std::recursive_mutex> running(runningMutex);
    std::lock_guard<std::recursive_mutex> waiting(waitingMutex);
    for (auto it = runningTasks.begin(); it != runningTasks.end();) {
        Task &task = **it;
        if (!task.IsFinish()) {
            ++it;
            continue;
        }
        Log_Print("Waitting join\n");
        try {
            task.Join();
            Log_Print("Waitting join over\n");
        } catch (const std::exception &e) {
            Log_Print("Task %s exit with runtime_error %s\n", task.GetFileID().c_str(), e.what());
        }
        mapIDSet[task.GetTaskType()].erase(task.GetFileID());
        it = runningTasks.erase(it);
    }
}

void TaskManager::StartWaiting() {
    std::lock_guard<std::recursive_mutex> running(runningMutex);
    std::lock_guard<std::recursive_mutex> waiting(waitingMutex);
    while (runningTasks.size() < iMaxRunningTasks && !waitingTasks.empty()) {
        // Started before it is moved: if the thread cannot be made, the task stays at the front of
        // the queue, and MonitorThread logs, pauses and tries again.
        waitingTasks.front()->Start();
        runningTasks.push_back(std::move(waitingTasks.front()));
        waitingTasks.pop_front();
    }
}

void TaskManager::Stop() {
    std::lock_guard<std::mutex> stop(stopMutex);
    if (bStopped) return;
    bStopped = true;
    bRunning = false;
    // The monitor must be gone before the lists are taken, or it could start another task. The
    // lists are then emptied outside the mutexes, so bodies still running can use the manager
    // while they are awaited.
    if (fMointer.joinable()) fMointer.join();
    std::list<std::unique_ptr<Task>> running;
    std::list<std::unique_ptr<Task>> waiting;
    {
        std::lock_guard<std::recursive_mutex> r(runningMutex);
        std::lock_guard<std::recursive_mutex> w(waitingMutex);
        running.swap(runningTasks);
        waiting.swap(waitingTasks);
        mapIDSet.clear();
    }
    // Running bodies end first (their failures still reported); waiting
    // bodies are dropped unrun.
    running.clear();
    waiting.clear();
}
