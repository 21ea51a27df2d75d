// Frame renderer plans (render/globe_renderer.h) kept for the runs of a
// batch, so that files of one working size share one plan.
//
// A plan depends only on the working size and the tilt, and is read, never
// written, by the frames rendered from it (RenderFrame with a scratch of
// each caller's own), so runs on several threads can share one. The plans
// are handed out as shared pointers: a plan dropped from the set lives on
// with the runs still using it.
//
// The set keeps at most `max_plans` plans holding at most `max_bytes` bytes
// in all (GlobeRenderer::Bytes()); a plan that would take it over either
// bound pushes out the least recently used, and a plan over `max_bytes` on
// its own is handed out but not kept. Every member may be called from any
// number of threads at once.
#ifndef GLOBESPIN_RENDER_RENDERER_PLANS_H_
#define GLOBESPIN_RENDER_RENDERER_PLANS_H_

#include <cstddef>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

#include "render/globe_renderer.h"

namespace globespin {

class RendererPlans {
 public:
  RendererPlans(size_t max_plans, size_t max_bytes);
  RendererPlans(const RendererPlans&) = delete;
  RendererPlans& operator=(const RendererPlans&) = delete;

  // The kept plan of a `work_size` working image at `tilt` degrees, or null
  // when none is kept. Builds nothing.
  std::shared_ptr<const GlobeRenderer> Find(cv::Size work_size, double tilt);

  // The plan of a `work_size` working image at `tilt` degrees: the kept one;
  // else, when another thread is building it, that one once built; else one
  // built on this thread and kept. Throws std::bad_alloc (or the image
  // library's out-of-memory error) when the build runs out of memory; the
  // set is then as before, and a thread that was waiting for that build
  // builds the plan itself.
  std::shared_ptr<const GlobeRenderer> Get(cv::Size work_size, double tilt);

  // The number of plans kept and their bytes.
  size_t kept() const;
  size_t kept_bytes() const;

 private:
  using Plan = std::shared_ptr<const GlobeRenderer>;
  struct Entry {
    cv::Size size;
    double tilt;
    std::shared_future<Plan> plan;  // null when the build failed
    size_t bytes = 0;
    bool built = false;  // else a thread is building it
  };
  // The entry of `size` and `tilt`, or entries_.end(); under mutex_.
  std::list<Entry>::iterator Lookup(cv::Size size, double tilt);
  // Drops least recently used built entries until both bounds hold; under
  // mutex_.
  void Trim();

  const size_t max_plans_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  size_t kept_ = 0;           // built entries
  size_t kept_bytes_ = 0;     // their bytes
};

}  // namespace globespin

#endif  // GLOBESPIN_RENDER_RENDERER_PLANS_H_
