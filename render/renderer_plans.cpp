/*
 * Keeps renderer plans in a list ordered by recent use and builds missing ones with the lock
 * released. The first caller for a key adds an unbuilt entry, and others asking for that key
 * meanwhile wait on its future. Once built, an entry within the byte bound joins the counters,
 * which cover built entries alone, and older ones are trimmed.
 */
#include "render/renderer_plans.h"

#include <utility>

namespace globespin {

RendererPlans::RendererPlans(size_t max_plans, size_t max_bytes)
    : max_plans_(max_plans), max_bytes_(max_bytes) {}

std::list<RendererPlans::Entry>::iterator RendererPlans::Lookup(cv::Size size,
                                                                double tilt) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->size == size && it->tilt == tilt) return it;
  }
  return entries_.end();
}

std::shared_ptr<const GlobeRenderer> RendererPlans::Find(cv::Size work_size,
                                                         double tilt) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = Lookup(work_size, tilt);
  if (it == entries_.end() || !it->built) return nullptr;
  entries_.splice(entries_.begin(), entries_, it);
  return it->plan.get();
}

std::shared_ptr<const GlobeRenderer> RendererPlans::Get(cv::Size work_size,
                                                        double tilt) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto it = Lookup(work_size, tilt); it != entries_.end();
       it = Lookup(work_size, tilt)) {
    entries_.splice(entries_.begin(), entries_, it);
    if (it->built) return it->plan.get();
    // Another thread is building it: wait for that build, and build here
    // only when it failed.
    const std::shared_future<Plan> building = it->plan;
    // The future was copied because the builder may erase the entry during this unlocked wait.
    // After a null result the lookup runs again, since another waiter may already have started a
    // new build.
    lock.unlock();
    Plan plan = building.get();
    if (plan) return plan;
    lock.lock();
  }
  std::promise<Plan> promise;
  entries_.push_front({work_size, tilt, promise.get_future().share()});
  // Stays valid while unlocked: splices don't invalidate list iterators, and Trim skips unbuilt
  // entries.
  const auto it = entries_.begin();
  lock.unlock();
  Plan plan;
  try {
    plan = std::make_shared<const GlobeRenderer>(work_size, tilt);
  } catch (...) {
    lock.lock();
    entries_.erase(it);
    promise.set_value(nullptr);
    throw;
  }
  lock.lock();
  promise.set_value(plan);
  it->bytes = plan->Bytes();
  if (it->bytes > max_bytes_) {
    entries_.erase(it);
  } else {
    it->built = true;
    ++kept_;
    kept_bytes_ += it->bytes;
    entries_.splice(entries_.begin(), entries_, it);
    Trim();
  }
  return plan;
}

void RendererPlans::Trim() {
  for (auto it = entries_.end();
       (kept_ > max_plans_ || kept_bytes_ > max_bytes_) &&
       it != entries_.begin();) {
    --it;
    if (!it->built) continue;
    --kept_;
    kept_bytes_ -= it->bytes;
    // The erase returns the entry behind, so the next step back reaches the one in front. With
    // max_plans_ 2 and three small plans built, one pass here suffices.
    it = entries_.erase(it);
  }
}

size_t RendererPlans::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

size_t RendererPlans::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_bytes_;
}

}  // namespace globespin
