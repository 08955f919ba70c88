#pragma once
// Worker guards. Every long-running worker runs its body under one of them:
// - Recover: a fault (an escaped exception) is logged and ends that worker only.
// - Restart: a fault is logged and restarts the whole process (Shutdown "panic").
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace velmor::recovery {

enum class Guard { kRecover, kRestart };

// Runs on every caught fault before it is logged (the service counts them).
void SetPanicHandler(std::function<void()> handler);

// Run `body` on the calling thread under the guard.
void Recover(const std::function<void()>& body);
void Restart(const std::function<void()>& body);
void Run(Guard guard, const std::function<void()>& body);

// Starts a named worker thread under the guard. The thread is detached; use
// GoStoppable for workers that must be stopped and joined.
void Go(Guard guard, std::string name, std::function<void()> body);
// Starts a named worker that receives a stop token; the returned jthread asks
// it to stop and joins it when destroyed.
std::jthread GoStoppable(Guard guard, std::string name, std::function<void(std::stop_token)> body);

// The stack of the calling thread, one frame a line.
std::string StackTrace();

}  // namespace velmor::recovery
