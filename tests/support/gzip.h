// A gzip stream of some bytes, for fixtures that need a .gz of their own
// making (tar archives packed at test time).
#pragma once

#include <string>
#include <string_view>

namespace zel::testing {

// `data` compressed as one gzip member; fails the calling test on a zlib error.
std::string gzip(std::string_view data);

}  // namespace zel::testing
