// The image library's core module keeps one TBB task arena for its parallel
// loops, and the arena's destructor refers to TBB's terminate(). The program
// calls none of those loops: the linker keeps neither them nor anything that
// could start the arena (TBB's initialize() and attach()), so the destructor
// finds it never started and never calls terminate(). The definition here
// satisfies the reference, and a run then loads neither TBB nor the shared
// C++ runtime that TBB needs.
//
// Hidden, so that a TBB loaded later (by the decoder plugin's image library)
// keeps its own. Should the program come to call the library's parallel
// loops, the link fails on TBB's other entry points: build with
// GLOBESPIN_STATIC_CXX_RUNTIME off then.
namespace tbb::detail {
namespace d1 {
class task_arena_base;
}  // namespace d1
namespace r1 {

__attribute__((visibility("hidden"))) void terminate(d1::task_arena_base&) {}

}  // namespace r1
}  // namespace tbb::detail
