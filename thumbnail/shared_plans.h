// The frame renderer's plans that runs on several threads share (the runs
// of a batch), so that files of one working size share one plan.
//
// A run given a SharedPlans (ThumbnailOptions::plans) uses the plan kept
// there for its working size and builds none; else it builds the plan
// beside its decode and keeps it there. At most 8 plans are kept, 12 MB in
// all (the least recently used go first): a plan takes 0.8 to 1.0 MB for
// panoramas up to 2816 pixels wide (3.8 MB at 12000), so the usual working
// sizes of a set fit, within what a single run leaves of its bound (40 MB
// beyond its working image; 2048x1024 peaks at 12 MB). Any number of runs
// may use one at once; it must outlive them.
#ifndef GLOBESPIN_THUMBNAIL_SHARED_PLANS_H_
#define GLOBESPIN_THUMBNAIL_SHARED_PLANS_H_

#include <memory>

namespace globespin {

class RendererPlans;  // render/renderer_plans.h

class SharedPlans {
 public:
  // Keeps no plan yet. Throws std::bad_alloc when out of memory.
  SharedPlans();
  ~SharedPlans();
  SharedPlans(const SharedPlans&) = delete;
  SharedPlans& operator=(const SharedPlans&) = delete;

  // The plans themselves, for MakeThumbnail.
  RendererPlans& renderer_plans() { return *plans_; }

 private:
  std::unique_ptr<RendererPlans> plans_;
};

}  // namespace globespin

#endif  // GLOBESPIN_THUMBNAIL_SHARED_PLANS_H_
