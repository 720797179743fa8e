// The frames an agent sees: the full frame is pixel for pixel the PNG that
// gapbird-sim writes; the small one is the same picture at its size.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "env/env.hpp"
#include "game/reader.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using namespace gapbird;

namespace {

const fs::path sim = GAPBIRD_SIM;

// Gives the picture as red, green and blue bytes, row by row from the top, the layout render_rgb
// is compared in.
std::vector<std::uint8_t> png_rgb(const fs::path& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  std::vector<std::uint8_t> rgb;
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  // A row may be padded, so rows are stepped by the stride and not by 4 * w.
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t p;
      // Cairo keeps a pixel as one 32-bit number in the machine's byte order, with red in bits 16
      // to 23. Reading it whole makes the shifts right on any machine: 0x843C24 gives 132, 60, 36.
      std::memcpy(&p, data + y * stride + 4 * x, 4);
      rgb.insert(rgb.end(), {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p)});
    }
  }
  cairo_surface_destroy(s);
  return rgb;
}

}  // namespace

TEST(Frames, TheFullFrameIsThePngOfTheSim) {
  gapbird::testing::temp_dir dir;
  // Worlds along a few games: new, mid-air with pick-ups, some running,
  // scores of every width, the bird on the ground.
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"--seed", "2", "--max-episode-ticks", "0"}},
      {{"--seed", "2", "--max-episode-ticks", "15", "--keys", "5:space,12:space"}},
      {{"--seed", "8", "--max-episode-ticks", "400", "--keys",
        "10:space,25:space,40:space,55:space,70:space,85:space,100:space,115:space,130:space,"
        "145:space,160:space,175:space,190:space,205:space,220:space,235:space,250:space,"
        "265:space,280:space,295:space,310:space,325:space,340:space,355:space,370:space,"
        "385:space"}},
      {{"--script", "60,300,60,500,100,520,130,540,170,560", "--max-episode-ticks", "90", "--keys",
        "20:space,40:space,60:space,75:space"}},
      {{"--seed", "4"}},
  };
  int n = 0;
  bool running = false, visible = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // The number in the name gives each case its own file in the temporary directory.
    const fs::path png = dir / ("f" + std::to_string(n++) + ".png");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--png", png.string()});
    const auto r = gapbird::testing::run(sim, args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The sim prints the world it ended in, so the frame drawn here and the PNG show the same one.
    const main::struct_state world = main::read_state(r.out);
    // Collected over the cases, since no single one has to show both.
    running = running || !world.abilities.active.empty();
    visible = visible || !world.abilities.visible.empty();
    std::vector<std::uint8_t> frame(env::frame_bytes);
    env::render_rgb(world, frame);
    const std::vector<std::uint8_t> expected = png_rgb(png);
    // Must stop the test on a mismatch, because the loop below indexes both pictures by the size
    // of one.
    ASSERT_EQ(frame.size(), expected.size());
    // Counting the differences makes a failure print one number instead of two whole pictures.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) differing += frame[i] != expected[i];
    EXPECT_EQ(differing, 0u);
  }
  EXPECT_TRUE(running && visible) << "the cases should show pick-ups, running and visible";
}

TEST(Frames, TheSmallFrameIsThePictureAtItsSize) {
  env::Env e;
  e.reset(1);
  const main::struct_state world = e.state();  // the bird at y 480, no pipe on the scene
  // Square, tall and wide sizes, so that swapping width and height would be noticed.
  for (const auto& [w, h] : {std::pair{84, 84}, std::pair{64, 96}, std::pair{160, 120}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    std::vector<std::uint8_t> small(std::size_t(w) * std::size_t(h));
    env::render_grey(world, w, h, small);
    // The scene is 640 wide and 960 high. At 84 x 84 the point (320, 900) falls in column 42 of
    // row 78, which is byte 78 * 84 + 42 = 6594.
    const auto at = [&](double x, double y) {  // scene coordinates
      return int(
          small[std::size_t(int(y * h / 960)) * std::size_t(w) + std::size_t(int(x * w / 640))]);
    };
    // The usual weights 0.299, 0.587 and 0.114 give 78.8 for this brown, rounded to 79.
    EXPECT_EQ(at(320, 900), 79);   // the ground: brown (132, 60, 36) as a grey level
    EXPECT_EQ(at(253, 508), 226);  // the bird: yellow
    EXPECT_EQ(at(100, 300), 255);  // the sky: white
  }
  std::vector<std::uint8_t> small(84 * 84);
  EXPECT_THROW(env::render_grey(world, 0, 84, small), gapbird::error);
  // 85 * 84 = 7140 pixels do not fit into the 7056 bytes of the buffer.
  EXPECT_THROW(env::render_grey(world, 85, 84, small), gapbird::error);
}
