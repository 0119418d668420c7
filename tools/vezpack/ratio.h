// The one measure of compression that vezpack shows (the summary of sfx and create, list's
// column and total): the space saved, 100 * (original - packed) / original in whole percent,
// over the entries' data alone (headers, comment and stub left out, so that a tiny input
// does not show the stub's size as its ratio).
#pragma once

#include <cstdint>
#include <string>

namespace vez::pack {

// The saving is rounded down, so "100%" means nothing at all is left; data that grew (which our
// packer stores as it is instead, but another writer may not) shows a negative saving, held at
// -999% so that the column keeps its width. An empty original gives "-": nothing to save.
std::string saved_text(std::uint64_t original, std::uint64_t packed);

}  // namespace vez::pack
