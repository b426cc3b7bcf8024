// The open pipeline: a path becomes a finished image (identity, format,
// decoding, metadata completion, display statistics, changed-file check),
// and its header-only sibling, the probe used by the catalog. The one place
// that switches on the format.
// Thread-safety: runs on the caller's thread and shares no state; several
// opens may run at once. Only the cancellation flag is shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "../cancel.h"
#include "../error.h"

namespace sorvel {
class Image;
struct ImageInfo;
}  // namespace sorvel

namespace sorvel::decode {

Result<std::unique_ptr<Image>> open_preview(const std::string& path, const std::string& scratch_dir,
                                            const CancelFlag& flag);

// Describes a file from its headers alone: no pixels, no scratch files.
Result<ImageInfo> probe(const std::string& path);

// Derives the normalised metadata and turns a colour-filter pattern, stated
// for the stored rows, into the pattern of the displayed raster.
void finish_metadata(ImageInfo& info, std::string_view path);

}  // namespace sorvel::decode
