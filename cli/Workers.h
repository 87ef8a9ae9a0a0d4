#pragma once
// The threads of a batch: started once, each taking file after file.

#include <functional>

// Runs work(worker) on `count` workers at once, worker 0 on the calling
// thread, and returns when all have returned. Where the system gives fewer
// threads, the ones running do all the work. work must not throw.
void RunOnWorkers(int count, const std::function<void(int worker)>& work);
