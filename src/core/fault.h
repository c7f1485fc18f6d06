// Internal to the core runtime: the allocation points of the fault-injection countdown and the
// failure flags, shared by the handle allocator and the backend's allocator hooks.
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

} // namespace core
} // namespace kav

#endif // KAV_CORE_FAULT_H
