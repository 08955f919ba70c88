/*
 * Runs worker bodies under a fault guard. Run catches any exception a body lets escape, calls the
 * installed panic handler, and logs the fault with a stack trace; it then either returns
 * (kRecover) or shuts the process down (kRestart). Go and GoStoppable start named threads that
 * enter Run. The panic handler is shared by every thread, so it is set and read under handler_mu,
 * and RunHandler calls its own copy with the lock released. Demangle, Literal and Text turn the
 * caught value and the backtrace symbols into readable type names.
 */
#include "recovery/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "logging/registry.h"
#include "shutdown/shutdown.h"
#include "util/format.h"

namespace velmor::recovery {
namespace {

std::mutex handler_mu;  // guards panic_handler
// Starts as a no-op, so RunHandler can call it without checking for an empty function.
std::function<void()> panic_handler = [] {};

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter; any status
  // other than 0 falls back to the raw name.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The caught value in literal form: its type and its text.
std::string Literal(std::exception_ptr fault) {
  // The type is that of the exception currently being handled, so this must run inside a catch
  // block, as Run calls it.
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string type_name = type ? Demangle(type->name()) : "unknown";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return util::Sprintf("&%s{what:%q}", type_name, e.what());
  } catch (...) {
    return util::Sprintf("&%s{}", type_name);
  }
}

// A std::exception gives its what() text; any other thrown value is named by its demangled type.
std::string Text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : "unknown";
  }
}

void RunHandler() {
  std::function<void()> handler;
  {
    std::lock_guard lock(handler_mu);
    // Copied out so the handler runs with the lock released; a handler that called SetPanicHandler
    // would otherwise lock handler_mu a second time.
    handler = panic_handler;
  }
  handler();
}

}  // namespace

void SetPanicHandler(std::function<void()> handler) {
  std::lock_guard lock(handler_mu);
  // An empty function is replaced by a no-op, so the handler RunHandler calls is never empty.
  panic_handler = handler ? std::move(handler) : [] {};
}

std::string StackTrace() {
  void* frames[64];
  // At most 64 frames are captured; deeper frames are cut off.
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is StackTrace itself, so it is skipped.
  for (int i = 1; i < n; ++i) {
    // When backtrace_symbols fails, each frame prints as "?".
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x12) [0x…]": demangle the part between '(' and '+'.
    const auto open = line.find('('), plus = line.find('+', open);
    // plus > open + 1 requires a non-empty name between '(' and '+'; frames without one stay as
    // printed.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      line = line.substr(0, open + 1) + Demangle(line.substr(open + 1, plus - open - 1).c_str()) +
             line.substr(plus);
    }
    out += line;
    out += '\n';
  }
  return out;
}

void Run(Guard guard, const std::function<void()>& body) {
  try {
    body();
    // A normal return skips the shutdown below.
    return;
  } catch (...) {
    const auto fault = std::current_exception();
    // The handler runs before anything is logged, under both guards.
    RunHandler();
    if (guard == Guard::kRecover) {
      logging::Main().Errorf("Panic: %s\n%s", Literal(fault), StackTrace());
      return;
    }
    // Under kRestart control leaves the catch block here and reaches the shutdown.
    logging::Main().Errorf("We have a panic: %s\n%s", Text(fault), StackTrace());
  }
  shutdown::Shutdown("panic");
}

void Recover(const std::function<void()>& body) { Run(Guard::kRecover, body); }
void Restart(const std::function<void()>& body) { Run(Guard::kRestart, body); }

namespace {
void NameThread(const std::string& name) {
  // Linux limits thread names to 15 characters.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

void Go(Guard guard, std::string name, std::function<void()> body) {
  // The name and the body move into the thread, which owns them; once detached, nothing waits for
  // it.
  std::thread([guard, name = std::move(name), body = std::move(body)] {
    NameThread(name);
    Run(guard, body);
  }).detach();
}

std::jthread GoStoppable(Guard guard, std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([guard, name = std::move(name), body = std::move(body)](std::stop_token st) {
    NameThread(name);
    // body and st belong to the thread lambda, so capturing them by reference holds for the whole
    // Run call.
    Run(guard, [&] { body(st); });
  });
}

}  // namespace velmor::recovery
