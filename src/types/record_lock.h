#pragma once
// The lock of the live scheme's records.
//
// One reader-writer lock per circle guards every field of the circle, of its
// devices and of their ports, the circle's table of devices and each device's
// table of ports. The records of one circle share it through their parents,
// so a change or a copy of a circle with its devices and ports is one locked
// step and a reader always sees one consistent state of the whole circle.
// DevicesScheme has its own lock over its table of circles, taken before a
// circle's lock and never while one is held. A device's parameter set has
// its own lock, taken after the circle's. No lock is held across link I/O,
// sleeps, publishing or logging: operations here copy what they need, let
// go, and only then talk to the link or write log lines.
#include <memory>
#include <shared_mutex>

namespace velmor::types {

using RecordLock = std::shared_mutex;
using RecordLockPtr = std::shared_ptr<RecordLock>;

}  // namespace velmor::types
