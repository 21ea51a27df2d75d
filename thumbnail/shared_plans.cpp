#include "thumbnail/shared_plans.h"

#include <cstddef>

#include "render/renderer_plans.h"

namespace globespin {
namespace {

// The bounds of the header's comment.
constexpr size_t kKeptPlans = 8;
constexpr size_t kKeptPlanBytes = size_t{12} << 20;

}  // namespace

SharedPlans::SharedPlans()
    : plans_(std::make_unique<RendererPlans>(kKeptPlans, kKeptPlanBytes)) {}

SharedPlans::~SharedPlans() = default;

}  // namespace globespin
