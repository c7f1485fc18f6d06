// Internal to the core runtime: the allocation points of the fault-injection countdown, the
// failure flags and the release of kept blocks, shared by the lifecycle, the handle allocator and
// the backend's allocator hooks.
#ifndef KAV_CORE_FAULT_H
#define KAV_CORE_FAULT_H

namespace kav
{
namespace core
{

// One allocation point: takes one from a positive countdown; true when this point must fail.
bool alloc_point_fails();
// Raises the memory-failure flag.
void memory_failed();
// Unmaps the released large blocks the allocator hooks keep for reuse (they hold only zeros); the
// library calls it when it stops, so that a stopped or unloaded library holds no such memory.
void release_kept_blocks();

} // namespace core
} // namespace kav

#endif // KAV_CORE_FAULT_H
