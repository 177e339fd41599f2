// TEMPORARY stand-in until the planar area filter lands; replaced wholesale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
namespace streamer {
class AreaScaler {
  public:
    AreaScaler(int source_width, int source_height, int width, int height);
    static bool covers(int source_width, int source_height, int width, int height);
    void scale(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* out,
               std::size_t stride);

  private:
    int _sw, _sh, _w, _h;
};
}  // namespace streamer
