// task_manager: the daemon's file transfers as tasks, and the bounded queue
// that runs them.
//
// A Task holds one body (called once, on a thread of its own, with the task
// itself), its type and id, the display path and size the body reports, and
// the transfer medium the body asks for. A body fails by throwing; a runtime
// error reaches the failure callback as it is, anything else as the runtime
// error "Unknown exception". A task is Running only once its thread exists.
//
// TaskManager runs at most 6 tasks at once with at most 8 more waiting; one
// task per (type, id) is queued or running at a time (a duplicate is dropped
// unrun). AddTask blocks while 8 tasks wait. A monitor thread, every 10 ms,
// joins finished tasks (reporting each failure exactly once through the
// callback with type, id, display path and size, then releasing the id) and
// starts waiting tasks in the freed places. Stop() (also run by the
// destructor) ends the monitor, waits for the running bodies (their failures
// still reach the callback) and drops the waiting ones unrun; the objects the
// bodies and the callback use must outlive it.
//
// Lock order: runningMutex, then waitingMutex, then a task's mutex, then what
// the callback takes. The callback runs on the monitor thread with those
// locks held: it must not queue tasks or wait on the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "json_object.h"
#include "tools.h"

class Task {
public:
    enum TaskType {
        Upload = 0,
        Download = 1,
        Update = 2,
        Verify = 3,
        RemoteIndex = 4,
        LocalIndex = 5,
        CreateFolder = 6,
        DeleteFile = 7,
        DeleteFolder = 8,
    };
    enum RunningStatus { New = 0, Running = 1, Finished = 2 };
    static const char *const TypeName[9];

    // (error, type, id, display path, size) of a failed body.
    typedef std::function<void(const std::runtime_error &, TaskType, std::string, std::string, int64_t)>
        ExceptionCallback;
    typedef std::packaged_task<void(Task *)> Body;

    Task(TaskType type, std::string id);
    // Joins a running body first; a body that never ran is dropped uncalled.
    ~Task();
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;

    void SetTask(Body &task);
    void SetExceptionCallBack(ExceptionCallback callback);
    TaskType GetTaskType();
    std::string GetFileID();

    // For the body.
    void SetMsg(std::string msg);
    void SetSize(int64_t size);
    // The task's medium, made on first use; the task keeps ownership.
    File_Media *GetFileMedia();
    void ResetFileMedia();

    // {"type", "info", "progress": {"byterate", "remain"?, "percentage",
    // "elapsed"}} of a transfer that reports progress; {} otherwise.
    Json GetJson();
    // Monitor only: starts the body on a new thread; a thread that cannot be
    // made throws and leaves the task New.
    void Start();
    // Not Running, or the body has ended.
    bool IsFinish();
    // Waits for the body and reports its failure through the callback.
    void Join();
    RunningStatus GetStatus();

private:
    Body pack_task;
    std::future<void> result;
    std::thread worker;
    RunningStatus runStatus = New;
    std::recursive_mutex mutex;
    std::string str_id;
    std::string str_msg;
    std::unique_ptr<File_Media> upFM;
    int64_t tStartTime = 0;
    std::atomic<int64_t> iSize{0};
    ExceptionCallback exception_callback;
    TaskType taskType;
};

class TaskManager {
public:
    TaskManager();
    // Stop().
    ~TaskManager();
    TaskManager(const TaskManager &) = delete;
    TaskManager &operator=(const TaskManager &) = delete;

    // Queues a body under (type, id); blocks while the waiting list is full;
    // a duplicate of a queued or running (type, id) is dropped unrun.
    void AddTask(Task::Body &&task, Task::TaskType type, std::string &id);
    // Returns once nothing is queued or running, or the manager stopped.
    void Wait();
    // Status entries of the running tasks that report progress.
    Json GetJsonStatus();
    // The monitor loop (monitor thread only).
    void Mointer();
    // Ends the monitor, joins the running tasks (failures reported), drops
    // the waiting ones. Idempotent.
    void Stop();
    // Replaces the failure callback for tasks queued from now on.
    void SetExceptionCallback(Task::ExceptionCallback callback);

    static constexpr int CheckIntervalMS = 10;
    static constexpr size_t iMaxRunningTasks = 6;
    static constexpr size_t iMaxWaitingTasks = 8;

private:
    void MonitorThread();
    void Reap();
    void StartWaiting();

    std::list<std::unique_ptr<Task>> waitingTasks;
    std::list<std::unique_ptr<Task>> runningTasks;
    std::recursive_mutex waitingMutex;
    std::recursive_mutex runningMutex;
    std::thread fMointer;
    std::map<Task::TaskType, std::set<std::string>> mapIDSet;
    std::atomic<bool> bRunning{true};
    std::mutex stopMutex;
    bool bStopped = false;
    Task::ExceptionCallback exception_callback;
};
