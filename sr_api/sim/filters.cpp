#include "filters.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace srsim {
namespace {

int clamp_index(int i, int size) { return std::clamp(i, 0, size - 1); }

}  // namespace

void median_filter(int kernelX, int kernelY, int passes, int width, int height,
                   const uint16_t* source, uint16_t* target) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<uint16_t> input(source, source + count);
  std::vector<uint16_t> window(static_cast<std::size_t>(kernelX) * static_cast<std::size_t>(kernelY));
  const int rx = kernelX / 2, ry = kernelY / 2;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::size_t n = 0;
        for (int dy = -ry; dy <= ry; ++dy) {
          const uint16_t* row = input.data() + static_cast<std::size_t>(clamp_index(y + dy, height)) * width;
          for (int dx = -rx; dx <= rx; ++dx) window[n++] = row[clamp_index(x + dx, width)];
        }
        auto middle = window.begin() + static_cast<std::ptrdiff_t>(n / 2);
        std::nth_element(window.begin(), middle, window.end());
        target[static_cast<std::size_t>(y) * width + x] = *middle;
      }
    }
    std::copy(target, target + count, input.begin());
  }
}

void smooth_image(uint16_t* image, int width, int height, int level) {
  if (level <= 0) return;
  const int r = level;
  const uint32_t area = static_cast<uint32_t>((2 * r + 1) * (2 * r + 1));
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<uint16_t> input(image, image + count);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t sum = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          sum += input[static_cast<std::size_t>(clamp_index(y + dy, height)) * width + clamp_index(x + dx, width)];
      image[static_cast<std::size_t>(y) * width + x] = static_cast<uint16_t>((sum + area / 2) / area);
    }
  }
}

}  // namespace srsim
