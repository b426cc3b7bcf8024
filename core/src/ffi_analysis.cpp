// sorvel_analyze: star analysis of an opened image, answered from the
// saved-state store when the same file content was measured before.
#include "analysis/analysis.h"
#include "ffi.h"

namespace sorvel {
namespace {
constexpr const char* kOperationFault = "The image operation failed unexpectedly";
}  // namespace
}  // namespace sorvel

using namespace sorvel;

extern "C" {

SORVEL_EXPORT char* sorvel_analyze(const SorvelImage* image, const char* cache_root, uint32_t entries,
                                   const SorvelCancel* cancel) {
    return ffi::guarded(
        [&]() -> char* {
            if (!image) return ffi::reply_error(Error("No image"));
            if (!cancel) return ffi::reply_error(Error("Missing cancellation token"));
            auto root = ffi::text_argument(cache_root);
            if (!root) return ffi::reply_error(root.error());
            auto response = analysis::analyze_cached(*image->image, *root, entries, *cancel);
            if (!response) return ffi::reply_error(response.error());
            return ffi::reply_ok(*response);
        },
        [] { return ffi::reply_error(Error(kOperationFault)); });
}

}  // extern "C"
