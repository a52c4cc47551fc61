#pragma once
// The pages of one pool that a run made grow and that are owed back: what
// the pools report as grown, what hugepages.json keeps under a run, and what
// a release gives back.

#include <cstdint>
#include <optional>

namespace sorrelkin::hugepages {

struct GrownPool {
  std::uint64_t size_kib = 0;
  std::optional<std::uint32_t> node;  // none: the global pool
  std::uint64_t pages = 0;

  friend bool operator==(const GrownPool&, const GrownPool&) = default;
};

}  // namespace sorrelkin::hugepages
