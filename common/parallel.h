#pragma once
// The one pool of the launcher and its tools: work spread over threads that are started, joined, and
// replaced by the calling thread when the system gives none.
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

// Runs work(t) for every t in 0 .. threads - 1, each on a thread of its own, and returns when all
// have ended. A part whose thread the system refused runs on the calling thread once the others have
// been started, so every part runs exactly once whatever the system gives.
void run_on_threads(unsigned threads, const std::function<void(unsigned)>& work);

// The same start without the wait: the threads are handed back for the caller to join. A part whose
// thread the system refused has run on the calling thread by the time this returns.
std::vector<std::thread> start_threads(unsigned threads, const std::function<void(unsigned)>& work);

// Runs body(i) for every i in 0 .. count - 1 on at most max_threads threads (0: one per hardware
// thread), handing the indexes out one at a time in order to whichever thread is free.
void parallel_for(std::uint32_t count, const std::function<void(std::uint32_t)>& body,
                  unsigned max_threads = 0);
